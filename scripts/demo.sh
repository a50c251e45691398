#!/usr/bin/env bash
# The whole system on this machine, on loopback only, to see it work without
# a Halvo account or a real camera:
#
#   - build/cloudsim: the Halvo cloud simulator (premium plan, detecting
#     people, vehicles and animals, handing out LiveKit tokens);
#   - an RTSP test camera (tests/support/rtsp_camera.py) whose picture
#     switches between an empty scene and one with people;
#   - a LiveKit server (.deps/bin/server, dev mode, 127.0.0.1 only) for live view;
#   - build/nadrel-bridge with a temporary data folder, paired to the
#     simulator through its setup page API and with the camera added.
#
#   bash scripts/demo.sh [--no-browser] [--check] [--switch SECONDS] [--windows]
#
#   --no-browser  do not open the setup page in the browser
#   --check       stop by itself once an event has reached the simulator and
#                 a live viewer has received frames (exit status 0), or after
#                 three minutes without (exit status 1)
#   --switch S    seconds between the empty and the busy picture (default 10)
#   --windows     the Windows release zip (bash scripts/release.sh --windows,
#                 from build-win/) unpacked into C:\Program Files\Nadrel Bridge
#                 of a fresh Wine prefix and started from there as its
#                 read-me says, its data in the prefix's %APPDATA%; everything
#                 else as above. --check then also runs the read-me's
#                 installation check, waits for the event's clip, and counts
#                 the live viewer's frames as on Linux (--check names the
#                 transport the bridge's WebRTC connection took: under Wine
#                 ICE over TCP, see README)
#
# Sets up this machine and builds what is missing first (scripts/setup.sh,
# then the program and the simulator), so it is the one command a fresh
# clone needs. The bridge uses the model it ships with; the camera's
# pictures come from the shared test material, ../shared beside the
# repository or $NB_SHARED_DIR. Ctrl+C stops everything the script started
# and removes its temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/${NB_BUILD_DIR:-build}"
shared="${NB_SHARED_DIR:-$root/../shared}"

browser=1 check=0 switch=10 windows=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-browser) browser=0 ;;
    --check) check=1 ;;
    --switch) switch="${2:?--switch needs seconds}"; shift ;;
    --windows) windows=1 ;;
    -h|--help) sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[[ "$switch" =~ ^[0-9]+$ ]] && [ "$switch" -ge 2 ] || { echo "demo: --switch wants whole seconds, at least 2" >&2; exit 2; }

say() { printf 'demo: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# The scene, in turn: empty, people, empty, other people. The model finds
# nobody in the empty pictures and people in the others (checked with
# nadrel-bridge -test-image).
pics=("$shared/images/coco_000000000632.jpg" "$shared/images/coco_000000001000.jpg"
      "$shared/images/coco_000000000724.jpg" "$shared/images/coco_000000000872.jpg")
for f in "${pics[@]}"; do
  [ -f "$f" ] || die "$f is missing: put the shared folder beside the repository or set NB_SHARED_DIR"
done

say "setting up and building what is missing (a few minutes on a fresh machine, seconds after that)"
mkdir -p test-artifacts
bash scripts/setup.sh >test-artifacts/demo-setup.log 2>&1 ||
  { tail -20 test-artifacts/demo-setup.log >&2; die "set-up failed (log: test-artifacts/demo-setup.log)"; }
NB_BUILD_TARGETS="nadrel-bridge cloudsim" bash scripts/build.sh >test-artifacts/demo-build.log 2>&1 ||
  { tail -20 test-artifacts/demo-build.log >&2; die "the build failed (log: test-artifacts/demo-build.log)"; }
bridge_bin="$build/nadrel-bridge"
model="$build/models/yolox_nano.onnx"
if [ "$windows" = 1 ]; then
  winbuild="$root/${NB_WIN_BUILD_DIR:-build-win}"
  NB_BUILD_TARGETS="nadrel-bridge wine_standins" bash scripts/build-windows.sh \
    >test-artifacts/demo-build-windows.log 2>&1 ||
    { tail -20 test-artifacts/demo-build-windows.log >&2; die "the Windows build failed (log: test-artifacts/demo-build-windows.log)"; }
  browser=0  # Wine would hand the page to this machine's browser
else
  [ -x "$bridge_bin" ] || die "$bridge_bin is missing after the build"
  [ -f "$model" ] || die "$model is missing after the build"
fi
[ -x "$build/cloudsim" ] || die "$build/cloudsim is missing after the build"
[ -x "$root/.deps/bin/server" ] || die "the LiveKit server is missing after set-up"
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null ||
  die "the RTSP test camera needs python3-gi and gir1.2-gst-rtsp-server-1.0: run bash scripts/setup.sh"
command -v curl >/dev/null || die "curl is missing"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/nadrel-demo.XXXXXX")"
chmod 700 "$tmp"
pids=()  # started processes, stopped in reverse order

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$windows" = 1 ] && [ -d "$tmp/wine" ]; then
    WINEPREFIX="$tmp/wine" /usr/lib/wine/wineserver -k 2>/dev/null || true
    WINEPREFIX="$tmp/wine" /usr/lib/wine/wineserver -w 2>/dev/null || true
  fi
  rm -rf "$tmp"
  [ ${#pids[@]} -gt 0 ] && say "stopped everything and removed $tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if [ "$windows" = 1 ]; then
  # While the peers start: the release zip, made by the one documented
  # command from that build, and a Wine prefix of its own, headless (the
  # host's folders are drive Z:).
  bash scripts/release.sh --windows >test-artifacts/demo-release-windows.log 2>&1 &
  release_pid=$!
  pids+=("$release_pid")
  export WINEPREFIX="$tmp/wine" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  unset NADREL_BRIDGE_DATA  # the data folder is the one the read-me names
  (/usr/lib/wine/wine64 wineboot --init && /usr/lib/wine/wineserver -w) >"$tmp/wineboot.log" 2>&1 &
  wineboot_pid=$!
  pids+=("$wineboot_pid")
fi

free_port() {  # a free loopback port ("udp" for a UDP one)
  /usr/bin/python3 -c 'import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "${1:-tcp}"
}

wait_for() {  # wait_for SECONDS WHAT COMMAND...: retries COMMAND every 0.2 s
  local secs="$1" what="$2"
  shift 2
  local end=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || die "$what did not come up within ${secs}s (logs in $tmp)"
    sleep 0.2
  done
}

json_get() {  # json_get PYTHON-EXPRESSION-OF-j < json
  /usr/bin/python3 -c 'import json,sys
j=json.load(sys.stdin)
v=eval(sys.argv[1])
print(v if v is not None else "")' "$1"
}

alive() { kill -0 "$1" 2>/dev/null; }

# 1. LiveKit server, dev mode, loopback only, with a key and secret of this run.
lk_port="$(free_port)" lk_udp="$(free_port udp)" lk_tcp=0
# Under Wine the room client reaches the server over TCP (ICE-TCP): WebRTC
# binds a UDP socket to each adapter's address, and Wine turns such a bind
# into one to all addresses on that adapter alone (SO_BINDTODEVICE, for the
# broadcasts Windows delivers there), so no datagram between it and
# 127.0.0.1 ever arrives. TCP sockets Wine binds as asked.
[ "$windows" = 1 ] && lk_tcp="$(free_port)"
lk_key="demo$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"
lk_secret="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cat >"$tmp/livekit.yaml" <<EOF
port: $lk_port
bind_addresses: [127.0.0.1]
rtc:
  tcp_port: $lk_tcp
  udp_port: $lk_udp
  use_external_ip: false
  node_ip: 127.0.0.1
  enable_loopback_candidate: true
  ips:
    includes: [127.0.0.1/32]
keys:
  $lk_key: $lk_secret
logging:
  level: info
EOF
chmod 600 "$tmp/livekit.yaml"
"$root/.deps/bin/server" --dev --config "$tmp/livekit.yaml" >"$tmp/livekit.log" 2>&1 &
pids+=($!)
lk_url="ws://127.0.0.1:$lk_port"
wait_for 20 "the LiveKit server" curl -sf "http://127.0.0.1:$lk_port/"
say "LiveKit server at $lk_url"

# 2. The cloud simulator (the LiveKit secret travels in its environment).
sim_port="$(free_port)"
LIVEKIT_API_SECRET="$lk_secret" "$build/cloudsim" --port "$sim_port" --plan premium \
  --detect person,vehicle,animal --live-url "$lk_url" --livekit-key "$lk_key" >"$tmp/cloudsim.log" 2>&1 &
pids+=($!)
sim="http://127.0.0.1:$sim_port"
wait_for 15 "the cloud simulator" grep -q "pairing code" "$tmp/cloudsim.log"
code="$(sed -n 's/^cloudsim: pairing code //p' "$tmp/cloudsim.log" | head -1)"
say "cloud simulator at $sim (pairing code $code)"

# 3. The RTSP test camera: an empty shop, then people, in turn.
/usr/bin/python3 "$root/tests/support/rtsp_camera.py" --port 0 --path demo --width 1280 --height 720 --fps 10 \
  "${pics[@]/#/--image=}" --switch-seconds "$switch" >"$tmp/camera.log" 2>&1 &
pids+=($!)
wait_for 20 "the RTSP test camera" grep -q '^READY ' "$tmp/camera.log"
cam_url="$(sed -n 's/^READY //p' "$tmp/camera.log" | head -1)"
say "RTSP test camera at $cam_url (people every other ${switch}s)"

# 4. The bridge, with a data folder of its own.
ui_port="$(free_port)"
ui="http://127.0.0.1:$ui_port"
data="$tmp/data"
if [ "$windows" = 1 ]; then
  wait "$release_pid" ||
    { tail -20 test-artifacts/demo-release-windows.log >&2; die "the release zip failed (log: test-artifacts/demo-release-windows.log)"; }
  zip="$(sed -n 's/^release: \(dist\/[^ ]*\.zip\) .*/\1/p' test-artifacts/demo-release-windows.log | tail -1)"
  [ -n "$zip" ] && [ -f "$root/$zip" ] || die "release.sh --windows named no zip (log: test-artifacts/demo-release-windows.log)"
  zip="$root/$zip"
  say "release zip $zip"
  wait "$wineboot_pid" || die "the Wine prefix could not be made (log: $tmp/wineboot.log)"
  cp "$winbuild"/wine/*.dll "$WINEPREFIX/drive_c/windows/system32/"  # tests/wine/: what Wine 8 lacks
  # The zip unpacked as a shop would, into a folder whose name has a space;
  # the program runs from there, its folder the working folder as on a
  # double-click, nothing of build-win/ on its path.
  install_dir="$WINEPREFIX/drive_c/Program Files/Nadrel Bridge"
  mkdir -p "$install_dir"
  unzip -q "$zip" -d "$install_dir"
  release="$(basename "$zip" .zip)"
  app_dir="$install_dir/$release"
  win_app_dir="C:\\Program Files\\Nadrel Bridge\\$release"
  [ -f "$app_dir/nadrel-bridge.exe" ] || die "the zip holds no $release/nadrel-bridge.exe"
  readme="$(tr -d '\r' <"$app_dir/README-fa-en.txt")"
  # The read-me's data folder, %APPDATA%\NadrelBridge, in this prefix.
  grep -qF 'Settings: %APPDATA%\NadrelBridge\config.json' <<<"$readme" ||
    die "the read-me names another data folder than %APPDATA%\\NadrelBridge"
  roaming="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming"
  [ -d "$roaming" ] || die "the Wine prefix has no $roaming"
  data="$roaming/NadrelBridge"
  bridge_bin_cmd=(/usr/lib/wine/wine64 "$win_app_dir\\nadrel-bridge.exe")
  say "the release zip unpacked into $win_app_dir under Wine (prefix $WINEPREFIX)"
  if [ "$check" = 1 ]; then
    # The read-me's installation check, with a picture of people for its
    # placeholder: the model beside the program finds them.
    test_cmd="$(sed -n 's/^Installation check: *//p' <<<"$readme")"
    [ "$test_cmd" = 'nadrel-bridge.exe -test-image C:\path\to\picture.jpg' ] ||
      die "the read-me's installation check is not what this script runs: $test_cmd"
    found="$(cd "$app_dir" && /usr/lib/wine/wine64 "$win_app_dir\\nadrel-bridge.exe" -test-image "Z:${pics[1]}" 2>&1 | tr -d '\r')" ||
      die "the installation check failed: $found"
    grep -q '^  person ' <<<"$found" || die "the installation check found no person: $found"
    say "the read-me's installation check: $(grep -m1 'detection(s) in' <<<"$found")"
  fi
  # As the read-me says to start it; the simulator instead of the cloud, a
  # free port instead of 8737 (which other tests may hold) and no browser.
  bridge_args=(-api "$sim" -port "$ui_port" -no-browser)
  run_dir="$app_dir"
else
  bridge_args=(-api "$sim" -data "$data" -model "$model" -port "$ui_port")
  [ "$browser" = 1 ] || bridge_args+=(-no-browser)
  bridge_bin_cmd=("$bridge_bin")
  run_dir="$root"
fi
(cd "$run_dir" && exec "${bridge_bin_cmd[@]}" "${bridge_args[@]}") >"$tmp/bridge.log" 2>&1 &
bridge_pid=$!
pids+=("$bridge_pid")
# The setup page opens its port right after the detector has loaded.
wait_for 60 "the bridge's setup page" curl -sf -o /dev/null "$ui/api/state"
say "bridge running, setup page at $ui/"
if [ "$windows" = 1 ]; then
  # Everything from the unpacked folder: the detector with the shipped
  # model, and its ffmpeg.exe.
  grep -q 'detection ready (yolox_nano.onnx' "$tmp/bridge.log" ||
    die "detection did not start from the unpacked folder: $(grep -m1 'detection' "$tmp/bridge.log")"
  grep -qF "($win_app_dir\\ffmpeg.exe)" "$tmp/bridge.log" ||
    die "ffmpeg is not the unpacked folder's: $(grep -m1 'ffmpeg' "$tmp/bridge.log")"
  grep -m2 -E 'detection ready|ffmpeg [0-9]' "$tmp/bridge.log" | tr -d '\r' | sed 's/^/  bridge: /' >&2
fi

# 5. Pair and add the camera through the setup API, as the page does: every
#    request but GET carries the page's key, which the bridge keeps in its
#    data folder (the address it prints carries it too).
token="$(cat "$data/setup-token" 2>/dev/null || true)"
[ -n "$token" ] || die "no setup-token in the bridge's data folder (is this build's bridge the one this script knows?)"
post() {  # post PATH JSON
  curl -s -X POST -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' --data-binary "$2" "$ui$1"
}
reply="$(post /api/pair "{\"code\":\"$code\"}")"
[ "$(json_get 'j.get("ok")' <<<"$reply")" = True ] || die "pairing failed: $reply"
say "paired with the simulator through the setup page"
[ -f "$data/config.json" ] || die "no config.json in the data folder $data after pairing"
reply="$(post /api/cameras "{\"name\":\"Demo camera\",\"main_url\":\"$cam_url\"}")"
[ "$(json_get 'j.get("ok")' <<<"$reply")" = True ] || die "adding the camera failed: $reply"
say "camera added: $(json_get 'j.get("info")' <<<"$reply")"

# The camera's room and a viewer token for it (identity halvo-view-..., as
# the cloud gives viewers), valid for an hour.
room="$(curl -sf "$sim/sim/state" | json_get '[d["live"]["room"] for d in j["devices"] if not d["revoked"]][-1]')"
viewer_token="$(/usr/bin/python3 - "$lk_key" "$lk_secret" "$room" <<'EOF'
import base64, hashlib, hmac, json, sys, time
key, secret, room = sys.argv[1:4]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
now = int(time.time())
claims = {"iss": key, "sub": "halvo-view-demo", "name": "halvo-view-demo", "nbf": now - 10, "exp": now + 3600,
          "video": {"roomJoin": True, "room": room, "canPublish": False, "canSubscribe": True}}
signing = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + b64(json.dumps(claims).encode())
print(signing + "." + b64(hmac.new(secret.encode(), signing.encode(), hashlib.sha256).digest()))
EOF
)"
viewer_py="$root/.deps/venv/bin/python"
viewer_cmd="$viewer_py tests/support/live_viewer.py $lk_url $viewer_token 20"

cat >&2 <<EOF

================================================================ Nadrel Bridge demo
 Setup page (paired, one camera):  $ui/#token=$token
 Cloud simulator state (events):   curl -s $sim/sim/state | python3 -m json.tool
   just the events:                curl -s $sim/sim/state | python3 -c 'import json,sys; [print(e) for e in json.load(sys.stdin)["events"]]'
 RTSP test camera:                 $cam_url   (ffplay -rtsp_transport tcp $cam_url)
 Live view (room $room): a viewer for 20 s, printing one line per frame:
   $viewer_cmd
 Logs: $tmp/{bridge,cloudsim,camera,livekit}.log
 Ctrl+C stops everything.
==================================================================================

EOF

if [ "$check" = 1 ]; then
  # Wait for an event, then watch live view for a few seconds.
  end=$((SECONDS + 180))
  events=0
  while [ $SECONDS -lt $end ]; do
    events="$(curl -sf "$sim/sim/state" | json_get 'len(j["events"])' || echo 0)"
    [ "${events:-0}" -gt 0 ] && break
    alive "$bridge_pid" || die "the bridge stopped (see $tmp/bridge.log): $(tail -5 "$tmp/bridge.log")"
    sleep 1
  done
  [ "${events:-0}" -gt 0 ] || { tail -20 "$tmp/bridge.log" >&2; die "no event reached the simulator within 3 minutes"; }
  say "event at the simulator: $(curl -sf "$sim/sim/state" | json_get '{k: j["events"][0][k] for k in ("kind", "label", "score", "snapshot_bytes")}')"
  if [ "$windows" = 1 ]; then
    # The event's snapshot, and its clip (premium plan) a little later.
    [ "$(curl -sf "$sim/sim/state" | json_get 'j["events"][0]["snapshot_bytes"] > 0')" = True ] ||
      die "the event came without a snapshot"
    clips=0
    while [ $SECONDS -lt $((end + 60)) ]; do
      clips="$(curl -sf "$sim/sim/state" | json_get 'len([c for c in j["clips"] if c["bytes"] > 0])' || echo 0)"
      [ "${clips:-0}" -gt 0 ] && break
      alive "$bridge_pid" || die "the bridge stopped (see $tmp/bridge.log): $(tail -5 "$tmp/bridge.log")"
      sleep 1
    done
    [ "${clips:-0}" -gt 0 ] || { tail -20 "$tmp/bridge.log" >&2; die "no clip reached the simulator"; }
    say "clip at the simulator: $(curl -sf "$sim/sim/state" | json_get '{k: j["clips"][0][k] for k in ("content_type", "bytes")}')"
  fi
  frames=0
  if [ -x "$viewer_py" ]; then
    frames="$("$viewer_py" "$root/tests/support/live_viewer.py" "$lk_url" "$viewer_token" 15 2>"$tmp/viewer.err" |
      grep -c '"ev": "frame"' || true)"
    say "live viewer received $frames frame(s) in 15 s"
  else
    say "no .deps/venv (scripts/setup.sh makes it): live view not checked"
    frames=1
  fi
  grep -E 'streaming|event |live: ' "$tmp/bridge.log" | head -8 | sed 's/^/  bridge: /' >&2 || true
  [ "$frames" -gt 0 ] || die "the live viewer got no frames"
  # How the bridge's WebRTC connection reached the server, as the server
  # logged it when the bridge became active (udp, tcp).
  transport="$(grep -F 'participant active' "$tmp/livekit.log" | grep -F '"participant": "bridge-' |
    sed -n 's/.*"connectionType": "\([a-z]*\)".*/\1/p' | tail -1)"
  say "the bridge's live view reached the LiveKit server over ${transport:-an unlogged transport}"
  say "check passed"
  exit 0
fi

say "the bridge's log follows (Ctrl+C to stop everything)"
tail -n +1 -f "$tmp/bridge.log" &
pids+=($!)
while alive "$bridge_pid"; do sleep 1; done
rc=0
wait "$bridge_pid" 2>/dev/null || rc=$?
say "the bridge has ended (exit status $rc); stopping the rest"
exit "$rc"
