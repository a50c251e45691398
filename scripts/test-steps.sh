# quiet_step NAME COMMAND...: a step of scripts/test.sh that runs in the
# background: its output goes only to $logs/NAME.log, its result and time to
# $logs/NAME.result, and it runs at a low priority. Sourced, not run.
quiet_step() {
  local name="$1"; shift
  local start=$SECONDS rc
  nice -n 15 "$@" >"$logs/$name.log" 2>&1
  rc=$?
  echo "$rc $((SECONDS - start))" >"$logs/$name.result"
}
