#!/usr/bin/python3
"""Soak and fault run of the whole bridge, on loopback only.

  tests/soak/soak.py [--minutes 30] [--cameras 8] [--seed 1] [--sample 5]
                     [--kills N] [--out DIR] [--build build] [--shared DIR]

Starts, all bound to 127.0.0.1:
  - the cloud simulator (build/cloudsim) behind a fault proxy of our own that
    answers a fifth of the bridge's cloud requests with a 5xx page, a garbage
    body, a slow reply (3-12 s) or a reset connection;
  - N RTSP test cameras (tests/support/rtsp_camera.py), each dropped after
    30-90 s up and brought back 5-25 s later (seeded random);
  - the bridge (build/nadrel-bridge) with its own data and temporary folders
    and its own seal key, paired and given the cameras through the setup API
    when the setup page answers, else through a settings file written by
    build/soak_prep before start;
  - a LiveKit server and viewers that join and leave the cameras' rooms (unless --no-live; the
    run fails without .deps/bin/server and the venv's livekit package);
  - repeated saves of the settings: devices forgotten in the simulator (the
    bridge registers them again), and with the setup API cameras removed,
    added back, dropped in the cloud and restored;
  - kill -9 of the bridge at random moments (just after a save was set off),
    each followed by checks of config.json and the bridge's children and a
    restart with the same data folder.

Timeline: warm-up, a calm baseline window (all cameras up, no faults, no
viewers), the chaos, then a settle window with the calm conditions again; the
end values are compared with the baseline.

Every few seconds it samples the bridge's open descriptors, threads, child
processes (ffmpeg) and resident memory into samples.csv and prints a summary
at the end. Checks, each printed as PASS/FAIL, and a closing line
"N passed, M failed"; the exit status is 1 when any check failed.
"""

import argparse
import base64
import csv
import hashlib
import hmac
import http.client
import http.server
import json
import os
import random
import re
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOCK = threading.Lock()


def log(msg):
    with LOCK:
        print(time.strftime("%H:%M:%S ") + msg, flush=True)


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


# ----------------------------------------------------------------- HTTP helpers


def request(method, url, body=None, headers=None, timeout=60):
    """(status, text) of a request; (0, reason) when it could not be made."""
    data = None
    h = dict(headers or {})
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, method=method, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except Exception as e:  # noqa: BLE001 - any failure is just "no answer"
        return 0, str(e)


# -------------------------------------------------------------- the fault proxy


class FaultProxy:
    """Forwards the bridge's cloud requests to the simulator; a share of them
    gets a fault instead (or a delay before the real reply)."""

    KINDS = ("5xx", "garbage", "slow", "reset")

    def __init__(self, upstream_port, rate, seed):
        self.upstream = upstream_port
        self.rate = rate
        self.rng = random.Random(seed)
        self.mu = threading.Lock()
        self.counts = {k: 0 for k in ("forwarded",) + self.KINDS}
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def handle_any(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n > 0 else b""
                kind = proxy.pick()
                if kind == "reset":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    self.close_connection = True
                    self.connection.close()
                    return
                if kind == "5xx":
                    status = proxy.choice((500, 502, 503, 504))
                    return self.reply(status, b"<html><body><h1>Bad Gateway</h1></body></html>", "text/html")
                if kind == "garbage":
                    junk = bytes(proxy.choice(range(256)) for _ in range(proxy.choice((0, 7, 64, 700))))
                    return self.reply(200, junk, proxy.choice(("application/json", "text/html")))
                if kind == "slow":
                    time.sleep(proxy.uniform(3, 12))
                status, headers, data = proxy.forward(self.command, self.path, self.headers, body)
                if status == 0:
                    self.close_connection = True
                    return self.reply(502, b"upstream down", "text/plain")
                self.reply(status, data, headers.get("Content-Type", "application/json"))

            def reply(self, status, data, ctype):
                try:
                    self.send(status, data, ctype)
                except OSError:  # the bridge gave up waiting: what a client may do
                    self.close_connection = True

            def send(self, status, data, ctype):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_DELETE = do_PUT = handle_any

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass  # a connection the bridge dropped; not a proxy fault

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def choice(self, seq):
        with self.mu:
            return self.rng.choice(seq)

    def uniform(self, a, b):
        with self.mu:
            return self.rng.uniform(a, b)

    def pick(self):
        with self.mu:
            if self.rng.random() < self.rate:
                k = self.rng.choice(self.KINDS)
            else:
                k = None
            self.counts[k or "forwarded"] += 1
            return k

    def forward(self, method, path, headers, body):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.upstream, timeout=30)
            h = {k: v for k, v in headers.items() if k.lower() not in ("host", "connection", "keep-alive")}
            c.request(method, path, body=body or None, headers=h)
            r = c.getresponse()
            data = r.read()
            out = (r.status, dict(r.getheaders()), data)
            c.close()
            return out
        except Exception:  # noqa: BLE001
            return 0, {}, b""

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ----------------------------------------------------------------- the cameras


class Camera:
    def __init__(self, idx, images, logdir):
        self.idx = idx
        self.name = f"Soak {idx + 1}"
        self.port = free_port()
        self.user = "admin"
        self.password = "pw-" + os.urandom(9).hex()
        self.images = images
        self.logdir = logdir
        self.proc = None
        self.ref = ""  # the bridge's reference, once known

    def url(self):
        return f"rtsp://127.0.0.1:{self.port}/stream"

    def up(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        args = ["/usr/bin/python3", os.path.join(ROOT, "tests/support/rtsp_camera.py"), "--port", str(self.port),
                "--user", self.user, "--password", self.password, "--width", "640", "--height", "360",
                "--fps", "8", "--switch-seconds", "4"]
        for im in self.images:
            args += ["--image", im]
        out = open(os.path.join(self.logdir, f"camera{self.idx + 1}.log"), "ab")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=out, stdin=subprocess.DEVNULL)
        out.close()
        deadline = time.time() + 30
        line = b""
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if line.startswith(b"READY") or not line:
                break
        if not line.startswith(b"READY"):
            self.stop()
            return False
        # Nothing else is read from the pipe; it is closed so a later print
        # cannot block the camera.
        self.proc.stdout.close()
        return True

    def stop(self):
        if self.proc is not None:
            try:
                self.proc.kill()
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.proc = None


# --------------------------------------------------------------- LiveKit parts


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def livekit_token(key, secret, room, identity, ttl):
    now = int(time.time())
    head = {"alg": "HS256", "typ": "JWT"}
    claims = {"iss": key, "sub": identity, "name": identity, "nbf": now - 10, "exp": now + ttl,
              "video": {"room": room, "roomJoin": True, "canSubscribe": True, "canPublish": False}}
    signing = b64url(json.dumps(head).encode()) + "." + b64url(json.dumps(claims).encode())
    sig = hmac.new(secret.encode(), signing.encode(), hashlib.sha256).digest()
    return signing + "." + b64url(sig)


class LiveKit:
    KEY, SECRET = "devkey", "soak-secret-" + os.urandom(12).hex()

    def __init__(self, logdir):
        self.proc = None
        self.port = free_port()
        self.udp = free_port(socket.SOCK_DGRAM)
        self.bin = os.path.join(ROOT, ".deps/bin/server")
        self.py = os.path.join(ROOT, ".deps/venv/bin/python")
        self.logdir = logdir
        self.why = ""

    def url(self):
        return f"ws://127.0.0.1:{self.port}"

    def start(self):
        if not os.path.exists(self.bin):
            self.why = "no LiveKit server at .deps/bin/server"
            return False
        if not os.path.exists(self.py) or subprocess.run([self.py, "-c", "import livekit.rtc"],
                                                         capture_output=True).returncode != 0:
            self.why = "no livekit package in .deps/venv"
            return False
        cfg = (f"port: {self.port}\nbind_addresses: [127.0.0.1]\nrtc:\n  tcp_port: 0\n  udp_port: {self.udp}\n"
               "  use_external_ip: false\n  node_ip: 127.0.0.1\n  enable_loopback_candidate: true\n"
               "  ips:\n    includes: [127.0.0.1/32]\n"
               f"keys:\n  {self.KEY}: {self.SECRET}\nlogging:\n  level: warn\n")
        out = open(os.path.join(self.logdir, "livekit.log"), "ab")
        self.proc = subprocess.Popen([self.bin, "--config-body", cfg], stdout=out, stderr=out,
                                     stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        out.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.2)
        self.why = "LiveKit server did not come up (see livekit.log)"
        self.stop()
        return False

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def die_with_parent():
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)
    except OSError:
        pass


class Viewer:
    def __init__(self, lk, room, seconds, n):
        token = livekit_token(lk.KEY, lk.SECRET, room, f"halvo-view-soak{n}", 600)
        self.room = room
        self.frames = 0
        self.subscribed = False
        self.proc = subprocess.Popen([lk.py, os.path.join(ROOT, "tests/support/live_viewer.py"), lk.url(), token,
                                      str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("ev") == "subscribed":
                self.subscribed = True
            elif ev.get("ev") == "frame":
                self.frames = ev.get("n", self.frames)

    def done(self):
        return self.proc.poll() is not None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=5)


# ------------------------------------------------------------------ the bridge


def proc_children(pid):
    """(pid, comm) of every process whose parent is pid."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                st = f.read()
        except OSError:
            continue
        r = st.rfind(")")
        fields = st[r + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            out.append((int(d), st[st.find("(") + 1:r]))
    return out


def proc_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            st = f.read()
        return st[st.rfind(")") + 2] != "Z"
    except OSError:
        return False


def thread_names(pid):
    """Thread name -> count of a process."""
    out = {}
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{t}/comm") as f:
                    n = re.sub(r"[0-9]+$", "#", f.read().strip())
            except OSError:
                continue
            out[n] = out.get(n, 0) + 1
    except OSError:
        pass
    return dict(sorted(out.items()))


def socket_kinds(pid):
    """Socket inode -> "tcp->PORT" (remote port), "tcp listen", "udp" or "unix", from the process's view of /proc/net."""
    kinds = {}
    for name in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if len(cols) < 10:
                        continue
                    inode, state, remote = cols[9], cols[3], cols[2]
                    if name.startswith("udp"):
                        kinds[inode] = "udp"
                    elif state == "0A":
                        kinds[inode] = "tcp listen"
                    else:
                        kinds[inode] = f"tcp->{int(remote.rsplit(':', 1)[1], 16)}"
        except (OSError, StopIteration, ValueError):
            pass
    try:
        with open(f"/proc/{pid}/net/unix") as f:
            next(f)
            for line in f:
                cols = line.split()
                if len(cols) >= 7:
                    kinds[cols[6]] = "unix"
    except (OSError, StopIteration):
        pass
    return kinds


def fd_kinds(pid):
    """Open descriptors of a process by kind (socket by protocol and peer port, pipe, eventfd, a file's folder...) -> count."""
    out = {}
    try:
        sockets = socket_kinds(pid)
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                kind = "socket " + sockets.get(target[len("socket:["):-1], "other")
            elif ":" in target and not target.startswith("/"):
                kind = target.split(":")[0] + (target.split(":")[1] if target.startswith("anon_inode") else "")
            else:
                kind = os.path.dirname(target) or target
            out[kind] = out.get(kind, 0) + 1
    except OSError:
        pass
    return dict(sorted(out.items()))


def sample(pid):
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
        rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        kids = proc_children(pid)
        ffmpeg = sum(1 for _, c in kids if c.startswith("ffmpeg"))
        return {"fds": fds, "threads": threads, "children": len(kids), "ffmpeg": ffmpeg, "rss_kb": rss}
    except OSError:
        return None


class Bridge:
    def __init__(self, args, work, api_port):
        self.bin = os.path.join(args.build, "nadrel-bridge")
        self.model = os.path.join(args.shared, "models/yolox_nano.onnx")
        self.data = os.path.join(work, "data")
        self.tmp = os.path.join(work, "tmp")
        self.work = work
        os.makedirs(self.tmp, exist_ok=True)
        self.api = f"http://127.0.0.1:{api_port}"
        self.port = free_port()
        self.proc = None
        self.instance = 0
        self.token = ""
        self.tokens = set()  # every run's setup token: never to be logged
        self.env = dict(os.environ, TMPDIR=self.tmp, NADREL_BRIDGE_SEAL_KEY=os.path.join(work, "seal.key"),
                        NADREL_BRIDGE_DATA=self.data)
        self.expected_exit = False

    def start(self):
        self.instance += 1
        self.started_at = time.time()
        out = open(os.path.join(self.work, "bridge.out"), "ab")
        out.write(f"\n==== instance {self.instance}\n".encode())
        out.flush()
        self.proc = subprocess.Popen([self.bin, "-no-browser", "-port", str(self.port), "-data", self.data,
                                      "-api", self.api, "-model", self.model], stdout=out, stderr=out,
                                     stdin=subprocess.DEVNULL, env=self.env, cwd=self.work)
        out.close()
        self.expected_exit = False
        self.token = ""
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def read_token(self, wait):
        """The setup page's key once the page answers, or '' when it does not."""
        deadline = time.time() + wait
        while time.time() < deadline and self.alive():
            st, text = request("GET", self.base() + "/", timeout=5)
            if st == 200:
                # The page carries no key; the bridge keeps it in its data folder.
                try:
                    with open(os.path.join(self.data, "setup-token")) as f:
                        self.token = f.read().strip()
                except OSError:
                    self.token = ""
                if self.token:
                    self.tokens.add(self.token)
                return self.token
            time.sleep(0.5)
        return ""

    def call(self, method, path, body=None, timeout=60):
        return request(method, self.base() + path, body, {"X-Bridge-Token": self.token}, timeout=timeout)

    def kill9(self):
        self.expected_exit = True
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def terminate(self, timeout=60):
        self.expected_exit = True
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


# --------------------------------------------------------------------- checks


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.failures = []

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            log(f"PASS {what}" + (f" ({detail})" if detail else ""))
        else:
            self.failed += 1
            self.failures.append(what)
            log(f"FAIL {what}" + (f": {detail}" if detail else ""))
        return ok


def validate_config(path, secrets):
    """'' when path holds a valid settings file, else why not."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        return f"cannot read: {e}"
    try:
        cfg = json.loads(raw)
    except ValueError as e:
        return f"not JSON ({e}); {len(raw)} bytes"
    if not isinstance(cfg, dict):
        return "not an object"
    if not isinstance(cfg.get("api"), str):
        return "no api text"
    cams = cfg.get("cameras")
    if cams is not None and not isinstance(cams, list):
        return "cameras neither null nor a list"
    for c in cams or []:
        if not isinstance(c, dict) or not isinstance(c.get("main_url"), str) or not isinstance(c.get("ref"), str):
            return "a camera without ref or main_url"
    text = raw.decode("utf-8", "replace")
    for s in secrets:
        if s and s in text:
            return "a secret in clear"
    return ""


# ----------------------------------------------------------------------- run


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = args.out or tempfile.mkdtemp(prefix="nadrel-soak-")
        os.makedirs(self.work, exist_ok=True)
        self.checks = Checks()
        self.samples = []
        self.phase = "start"
        self.stop_sampler = threading.Event()
        self.crashes = []
        self.replies = []  # setup API replies, for the secret scan
        self.viewers = []
        self.viewer_stats = {"started": 0, "subscribed": 0, "with_frames": 0}
        self.saves = {"forget": 0, "remove_add": 0, "drop_restore": 0}
        self.kills = []
        self.bridge_creds = set()
        self.cam_flaps = 0
        self.lk = None
        self.api_mode = False
        self.thread_names = {}
        self.fd_kinds = {}
        self.ensured = False

    # ---- simulator
    def sim(self, method, path, body=None):
        st, text = request(method, f"http://127.0.0.1:{self.sim_port}{path}", body, timeout=20)
        if st != 200:
            return None
        try:
            return json.loads(text)
        except ValueError:
            return None

    def secrets(self):
        s = set(c.password for c in self.cams) | set(self.bridge_creds)
        state = self.sim("GET", "/sim/state") or {}
        for b in state.get("bridges", []):
            s.add(b.get("credential", ""))
        for d in state.get("devices", []):
            s.add(d.get("credential", ""))
        return {x for x in s if x and len(x) >= 8}

    def devices_by_ref(self):
        state = self.sim("GET", "/sim/state") or {}
        out = {}
        for d in state.get("devices", []):
            if not d.get("forgotten") and not d.get("revoked") and d.get("listed"):
                out[d.get("ref")] = d
        return out

    # ---- sampling
    def sampler(self):
        while not self.stop_sampler.wait(self.args.sample):
            b = self.bridge
            if b.proc is None:
                continue
            if not b.alive():
                if not b.expected_exit and b.proc.returncode is not None:
                    self.crashes.append((b.instance, b.proc.returncode))
                    log(f"bridge instance {b.instance} ended on its own with status {b.proc.returncode}")
                    b.expected_exit = True
                continue
            s = sample(b.proc.pid)
            if s:
                s.update(t=round(time.time() - self.t0, 1), phase=self.phase, instance=b.instance)
                self.samples.append(s)

    # ---- setup
    def setup_cameras_via_api(self):
        b = self.bridge
        st, text = b.call("POST", "/api/pair", {"code": self.code})
        self.replies.append(text)
        if st != 200:
            return f"pair: {st} {text}"
        for c in self.cams:
            for attempt in range(5):
                st, text = b.call("POST", "/api/cameras", {"name": c.name, "main_url": c.url(), "user": c.user,
                                                           "pass": c.password}, timeout=60)
                self.replies.append(text)
                if st == 200:
                    break
                time.sleep(2)
            else:
                return f"add camera {c.name}: {st} {text}"
        self.learn_refs()
        return ""

    def learn_refs(self):
        st, text = self.bridge.call("GET", "/api/state", timeout=10)
        if st != 200:
            return
        self.replies.append(text)
        try:
            state = json.loads(text)
        except ValueError:
            return
        for cs in state.get("cameras") or []:
            for c in self.cams:
                if cs.get("name") == c.name and not cs.get("removed"):
                    c.ref = cs.get("ref", "")

    def ensure_cameras(self):
        """With the setup API: every camera in the list and not removed (a
        removal, addition or restore of the chaos may have failed on a
        faulted cloud request). Returns what is still missing."""
        st, text = self.bridge.call("GET", "/api/state", timeout=10)
        if st != 200:
            return "no state"
        self.replies.append(text)
        try:
            listed = {cs.get("name"): cs for cs in json.loads(text).get("cameras") or []}
        except ValueError:
            return "state not JSON"
        missing = []
        for c in self.cams:
            cs = listed.get(c.name)
            if cs is None:
                st, text = self.bridge.call("POST", "/api/cameras", {"name": c.name, "main_url": c.url(),
                                                                     "user": c.user, "pass": c.password})
            elif cs.get("removed"):
                st, text = self.bridge.call("POST", f"/api/cameras/{cs.get('ref')}/restore")
            else:
                c.ref = cs.get("ref", "")
                continue
            self.replies.append(text)
            if st != 200:
                missing.append(c.name)
        self.learn_refs()
        return ", ".join(missing)

    def prepare_config(self):
        cams = [f"{c.name}|{c.url()}|{c.user}|{c.password}" for c in self.cams]
        argv = [os.path.join(self.args.build, "soak_prep"), "--data", self.bridge.data, "--api",
                f"http://127.0.0.1:{self.sim_port}", "--code", self.code]
        for c in cams:
            argv += ["--camera", c]
        r = subprocess.run(argv, capture_output=True, text=True, env=self.bridge.env, timeout=60)
        if r.returncode != 0:
            return "soak_prep: " + r.stderr.strip()
        self.bridge_creds.add(json.loads(r.stdout)["credential"])
        return ""

    # ---- chaos actions
    def flap_cameras(self, now, calm=False):
        for c in self.cams:
            if calm:
                if not c.up():
                    c.start()
                continue
            if now < c.next_flip:
                continue
            if c.up():
                c.stop()
                self.cam_flaps += 1
                c.next_flip = now + self.rng.uniform(5, 25)
            else:
                c.start()
                c.next_flip = now + self.rng.uniform(30, 90)

    def trigger_save(self):
        """Sets off a change of the settings file; returns what it did."""
        api = bool(self.bridge.token)
        what = self.rng.choice(("forget", "remove_add", "drop_restore") if api else ("forget",))
        cam = self.rng.choice(self.cams)
        devs = self.devices_by_ref()
        if what == "forget":
            d = devs.get(cam.ref) if cam.ref else None
            if d is None and devs:
                d = self.rng.choice(list(devs.values()))
            if d is None:
                return ""
            self.sim("POST", f"/sim/devices/{d['id']}/forget")
        elif what == "remove_add":
            if not cam.ref:
                self.learn_refs()
            if not cam.ref:
                return ""
            st, text = self.bridge.call("DELETE", f"/api/cameras/{cam.ref}")
            self.replies.append(text)
            st, text = self.bridge.call("POST", "/api/cameras", {"name": cam.name, "main_url": cam.url(),
                                                                 "user": cam.user, "pass": cam.password})
            self.replies.append(text)
            cam.ref = ""
            self.learn_refs()
        else:
            d = devs.get(cam.ref) if cam.ref else None
            if d is None:
                return ""
            self.sim("POST", f"/sim/devices/{d['id']}/drop")
            time.sleep(self.rng.uniform(6, 12))  # the bridge heartbeat notices it
            st, text = self.bridge.call("POST", f"/api/cameras/{cam.ref}/restore")
            self.replies.append(text)
        self.saves[what] += 1
        return what

    def viewers_tick(self, now, calm=False):
        for v in list(self.viewers):
            if v.done() or calm:
                v.stop()
                self.viewers.remove(v)
                self.viewer_stats["subscribed"] += v.subscribed
                self.viewer_stats["with_frames"] += v.frames > 0
        if calm or self.lk is None or now < self.next_viewer or len(self.viewers) >= 2:
            return
        self.next_viewer = now + self.rng.uniform(10, 30)
        devs = list(self.devices_by_ref().values())
        if not devs:
            return
        d = self.rng.choice(devs)
        self.viewer_stats["started"] += 1
        self.viewers.append(Viewer(self.lk, d["live"]["room"] or f"cam-{d['id']}", int(self.rng.uniform(15, 45)),
                                   self.viewer_stats["started"]))

    def kill_and_restart(self):
        b = self.bridge
        what = self.trigger_save() if self.rng.random() < 0.7 else ""
        time.sleep(self.rng.uniform(0, 1.5))
        kids = [p for p, _ in proc_children(b.proc.pid)]
        old = b.instance
        b.kill9()
        deadline = time.time() + 10
        while time.time() < deadline and any(proc_alive(p) for p in kids):
            time.sleep(0.2)
        left = [p for p in kids if proc_alive(p)]
        cfg = os.path.join(b.data, "config.json")
        why = validate_config(cfg, self.secrets())
        tmp_left = os.path.exists(cfg + ".tmp")
        self.kills.append({"instance": old, "after": what, "children": len(kids), "children_left": len(left),
                           "config": why or "valid", "tmp_left": tmp_left})
        log(f"kill -9 of instance {old} after '{what or 'nothing'}': {len(kids)} children, {len(left)} left; "
            f"config.json {why or 'valid'}{'; config.json.tmp left' if tmp_left else ''}")
        for p in left:
            try:
                os.kill(p, signal.SIGKILL)  # our own bridge's child: do not let it linger
            except OSError:
                pass
        b.start()
        if self.api_mode:
            b.read_token(30)
        time.sleep(5)
        return b.alive()

    # ---- the run
    def run(self):
        a = self.args
        log(f"soak: {a.minutes} min, {a.cameras} cameras, seed {a.seed}, folder {self.work}")
        self.t0 = time.time()
        images = [os.path.join(a.shared, "images", n) for n in ("dog.jpg", "coco_000000000139.jpg")]
        images = [i for i in images if os.path.exists(i)]

        self.lk = LiveKit(self.work)
        if a.no_live:
            log("live viewers left out: --no-live")
            self.lk = None
        elif not self.lk.start():
            # Set-up installs the server and the viewer: a run without them
            # would pass without checking live view at all.
            sys.exit(f"soak: live viewers cannot run: {self.lk.why} (bash scripts/setup.sh installs them, "
                     "or pass --no-live)")
        self.next_viewer = 0

        self.sim_port = free_port()
        self.code = "".join(self.rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(26))
        sim_args = [os.path.join(a.build, "cloudsim"), "--port", str(self.sim_port), "--code", self.code,
                    "--max-devices", "100000", "--plan", "premium", "--interval", "5", "--device-interval", "5", "--quiet"]
        sim_env = dict(os.environ)
        if self.lk:
            sim_args += ["--livekit-key", LiveKit.KEY, "--live-url", self.lk.url()]
            sim_env["LIVEKIT_API_SECRET"] = LiveKit.SECRET
        simlog = open(os.path.join(self.work, "cloudsim.log"), "ab")
        self.simproc = subprocess.Popen(sim_args, stdout=simlog, stderr=simlog, env=sim_env,
                                        stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        simlog.close()
        for _ in range(100):
            if self.sim("GET", "/sim/state") is not None:
                break
            time.sleep(0.1)
        self.proxy = FaultProxy(self.sim_port, 0.0, a.seed + 1)

        self.cams = [Camera(i, images, self.work) for i in range(a.cameras)]
        for c in self.cams:
            if not c.start():
                self.checks.check(False, f"camera {c.name} starts")
                return self.finish(early=True)

        log(f"peer ports: cloud proxy {self.proxy.port}, cloud {self.sim_port}, "
            f"cameras {[c.port for c in self.cams]}" + (f", LiveKit {self.lk.port}" if self.lk else ""))
        self.bridge = Bridge(a, self.work, self.proxy.port)
        self.bridge.start()
        self.api_mode = bool(self.bridge.read_token(15))
        if self.api_mode:
            log("setup page answers: pairing and cameras through the setup API")
            why = self.setup_cameras_via_api()
        else:
            log("no setup page: a paired settings file is prepared before start (build/soak_prep)")
            self.bridge.terminate()
            why = self.prepare_config()
            if not why:
                self.bridge.start()
        if not self.checks.check(not why, "bridge paired and given the cameras", why):
            return self.finish(early=True)
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()

        total = a.minutes * 60
        warm = min(90, max(40, total * 0.08))
        base = min(60, max(20, total * 0.05))
        settle = min(120, max(70, total * 0.12))
        chaos = total - warm - base - settle
        t_base, t_chaos, t_settle, t_end = warm, warm + base, warm + base + chaos, total
        nkills = a.kills if a.kills is not None else max(1, int(chaos // 240))
        kill_at = sorted(self.rng.uniform(t_chaos + 20, t_chaos + chaos * 0.75) for _ in range(nkills))
        next_save = t_chaos + self.rng.uniform(10, 25)
        for c in self.cams:
            c.next_flip = t_chaos + self.rng.uniform(0, 60)
        log(f"timeline: warm-up {warm:.0f}s, baseline {base:.0f}s, chaos {chaos:.0f}s with {nkills} kill -9, "
            f"settle {settle:.0f}s")

        self.phase = "warmup"
        while True:
            now = time.time() - self.t0
            if now >= t_end:
                break
            if now < t_base:
                self.phase = "warmup"
            elif now < t_chaos:
                self.phase = "baseline"
            elif now < t_settle:
                if self.phase != "chaos":
                    log("chaos begins: faults on a fifth of the cloud requests")
                self.phase = "chaos"
            else:
                if self.phase != "settle":
                    log("settle: faults off, every camera up, viewers gone")
                self.phase = "settle"
            calm = self.phase != "chaos"
            self.proxy.rate = 0.0 if calm else 0.2
            self.flap_cameras(now, calm=calm)
            self.viewers_tick(now, calm=calm)
            if self.phase == "chaos" and "baseline" not in self.thread_names and self.bridge.alive():
                self.thread_names["baseline"] = thread_names(self.bridge.proc.pid)
                self.fd_kinds["baseline"] = fd_kinds(self.bridge.proc.pid)
            if not calm and kill_at and now >= kill_at[0]:
                kill_at.pop(0)
                self.kill_and_restart()
            elif not calm and now >= next_save:
                what = self.trigger_save()
                if what:
                    log(f"settings change: {what}")
                next_save = now + self.rng.uniform(15, 35)
            if self.api_mode and calm and self.phase == "settle" and not self.ensured and self.bridge.alive():
                why = self.ensure_cameras()
                self.ensured = not why
                if why:
                    log(f"settle: cameras not back yet: {why}")
            if self.api_mode and self.bridge.alive() and int(now) % 10 == 0:
                st, text = self.bridge.call("GET", "/api/state", timeout=10)
                if st:
                    self.replies.append(text)
            time.sleep(1)
        if self.bridge.alive():
            self.thread_names["end"] = thread_names(self.bridge.proc.pid)
            self.fd_kinds["end"] = fd_kinds(self.bridge.proc.pid)
        self.stop_sampler.set()
        sampler.join()
        return self.finish()

    # ---- the end
    def finish(self, early=False):
        c = self.checks
        b = getattr(self, "bridge", None)
        secrets = self.secrets() if hasattr(self, "sim_port") else set()
        if not early:
            c.check(not self.crashes, "no crash (no bridge instance ended on its own)", str(self.crashes))
            c.check(b.alive(), "bridge running at the end")
            self.summarise()
            bad = [k for k in self.kills if k["config"] != "valid"]
            c.check(not bad, f"config.json valid after each kill -9 ({len(self.kills)})", str(bad))
            left = [k for k in self.kills if k["children_left"]]
            c.check(not left, "no child outlives a killed bridge", str(left))
            st = self.sim("GET", "/sim/state") or {}
            off = []
            for cam in self.cams:
                devs = [d for d in st.get("devices", []) if d.get("name") == cam.name and not d.get("forgotten")
                        and not d.get("revoked") and d.get("listed")]
                devs.sort(key=lambda d: int(re.sub(r"[^0-9]", "", d.get("id", "")) or 0))
                if not devs or not devs[-1].get("last_camera_on"):
                    off.append(cam.name)
            c.check(not off, "every camera registered and reported on at the end", ", ".join(off))
            self.events, self.clips = len(st.get("events", [])), len(st.get("clips", []))
            if self.lk:
                log(f"viewers: {self.viewer_stats}")
        if b and b.proc is not None:
            pid = b.proc.pid
            kids = [p for p, _ in proc_children(pid)]
            if b.alive():
                status = b.terminate()
                c.check(status == 0, "exit status 0 on SIGTERM", f"status {status}")
            time.sleep(1)
            c.check(not [p for p in kids if proc_alive(p)], "no child left after the bridge stopped")
            # A bridge killed with -9 cannot remove the clip it was writing;
            # those are counted apart (the bridge does not sweep them at start).
            leftovers = [n for n in os.listdir(b.tmp) if n.startswith("nadrel-clip-")]
            orphans = [n for n in leftovers if os.path.getmtime(os.path.join(b.tmp, n)) < b.started_at]
            own = [n for n in leftovers if n not in orphans]
            c.check(not own, "no nadrel-clip- files left in the temporary folder by the running bridge", str(own))
            self.clip_orphans = len(orphans)
            if orphans:
                log(f"NOTE: {len(orphans)} nadrel-clip- files left by instances killed with -9: {orphans}")
            why = validate_config(os.path.join(b.data, "config.json"), secrets)
            c.check(not why, "config.json valid at the end", why)
            if not early:
                # The bridge loads the final file: a start that gets past the settings.
                p = subprocess.Popen([b.bin, "-no-browser", "-port", str(free_port()), "-data", b.data, "-api",
                                      "http://127.0.0.1:9", "-model", b.model], env=b.env, cwd=b.work,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                time.sleep(4)
                alive = p.poll() is None
                if alive:
                    p.send_signal(signal.SIGTERM)
                out, _ = p.communicate(timeout=60)
                c.check(alive, "the bridge starts with the final config.json",
                        "" if alive else out.decode("utf-8", "replace")[-300:])
            logtext = ""
            try:
                with open(os.path.join(b.data, "bridge.log"), encoding="utf-8", errors="replace") as f:
                    logtext = f.read()
            except OSError:
                pass
            with open(os.path.join(b.work, "bridge.out"), encoding="utf-8", errors="replace") as f:
                # The one place the page's key may appear: the console line
                # that tells the user which address to open (never the log).
                logtext += "".join(line for line in f
                                   if not re.search(r" open http://127\.0\.0\.1:\d+/#token=[0-9a-f]{32} in a browser ", line))
            logged = secrets | b.tokens
            found = sorted({s[:6] + "..." for s in logged if s in logtext})
            c.check(not found, f"no secret or setup token in bridge.log or the bridge's output ({len(logged)} looked for)",
                    str(found))
            if self.replies:
                text = "\n".join(self.replies)
                found = sorted({s[:6] + "..." for s in secrets if s in text})
                c.check(not found, f"no secret in the setup API replies ({len(self.replies)})", str(found))
        self.teardown()
        if not early:
            self.report()
        log(f"{c.passed} passed, {c.failed} failed")
        return 0 if c.failed == 0 else 1

    def summarise(self):
        c = self.checks
        path = os.path.join(self.work, "samples.csv")
        keys = ["t", "phase", "instance", "fds", "threads", "children", "ffmpeg", "rss_kb"]
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=keys)
            w.writeheader()
            for s in self.samples:
                w.writerow({k: s[k] for k in keys})
        log(f"samples: {path} ({len(self.samples)} rows)")
        base = [s for s in self.samples if s["phase"] == "baseline"]
        settle = [s for s in self.samples if s["phase"] == "settle"]
        chaos = [s for s in self.samples if s["phase"] == "chaos"]
        end = settle[-max(1, len(settle) // 4):]
        self.curves = {}
        print(f"{'metric':<10}{'start':>10}{'baseline':>10}{'chaos med':>10}{'chaos max':>10}{'end':>10}{'max':>10}")
        for k in ("fds", "threads", "children", "ffmpeg", "rss_kb"):
            vals = [s[k] for s in self.samples]
            if not vals or not base or not end:
                continue
            row = {"start": vals[0], "baseline": statistics.median(s[k] for s in base),
                   "chaos_med": statistics.median(s[k] for s in chaos) if chaos else 0,
                   "chaos_max": max((s[k] for s in chaos), default=0),
                   "end": statistics.median(s[k] for s in end), "max": max(vals)}
            self.curves[k] = row
            print(f"{k:<10}" + "".join(f"{row[x]:>10.0f}" for x in ("start", "baseline", "chaos_med", "chaos_max",
                                                                     "end", "max")), flush=True)
        for k, v in self.thread_names.items():
            log(f"threads by name, {k}: {v}")
        for k, v in self.fd_kinds.items():
            log(f"descriptors by kind, {k}: {v}")
        if not base or not end:
            c.check(False, "samples in the baseline and at the end")
            return
        # fds: the cloud client keeps up to 8 idle connections for reuse, each
        # a socket plus its multi handle's wake-up pair (3 descriptors); how
        # many are pooled depends on how many requests overlapped, which the
        # faults change. The slack covers that bounded pool (8 x 3) on top of
        # the 16 for everything else; a leak still grows past it. Each
        # camera's live room also holds a track published ahead of the
        # viewers once the camera's picture size is known: its transport
        # (about 7 UDP sockets and 3 of the room library's own) is there at
        # the end but may not yet be at the baseline, so 10 a camera more.
        tol = {"fds": (1.25, 16 + 8 * 3 + 10 * self.args.cameras), "threads": (1.25, 12), "children": (1.0, 2), "ffmpeg": (1.0, 2),
               "rss_kb": (1.5, 96 * 1024)}
        for k, (factor, slack) in tol.items():
            r = self.curves[k]
            limit = max(r["baseline"] * factor, r["baseline"] + slack)
            c.check(r["end"] <= limit, f"{k} back to the steady level",
                    f"end {r['end']:.0f}, baseline {r['baseline']:.0f}, limit {limit:.0f}")

    def report(self):
        p = self.proxy.counts
        faulted = sum(p[k] for k in FaultProxy.KINDS)
        log(f"cloud requests through the proxy: {p['forwarded'] + faulted}, faulted {faulted} ({p})")
        log(f"camera drops: {self.cam_flaps}; settings changes: {self.saves}; kill -9: {len(self.kills)}; "
            f"events {getattr(self, 'events', 0)}, clips {getattr(self, 'clips', 0)}")
        summary = {"minutes": self.args.minutes, "cameras": self.args.cameras, "seed": self.args.seed,
                   "api_mode": self.api_mode, "proxy": p, "camera_drops": self.cam_flaps, "saves": self.saves,
                   "kills": self.kills, "viewers": self.viewer_stats if self.lk else None,
                   "events": getattr(self, "events", 0), "clips": getattr(self, "clips", 0),
                   "clip_files_left_by_killed": getattr(self, "clip_orphans", 0), "curves": getattr(self, "curves", {}), "thread_names": self.thread_names, "passed": self.checks.passed,
                   "failed": self.checks.failed, "failures": self.checks.failures}
        with open(os.path.join(self.work, "summary.json"), "w") as f:
            json.dump(summary, f, indent=2)

    def teardown(self):
        for v in self.viewers:
            v.stop()
        for c in getattr(self, "cams", []):
            c.stop()
        if getattr(self, "proxy", None):
            self.proxy.stop()
        if getattr(self, "simproc", None):
            self.simproc.send_signal(signal.SIGTERM)
            try:
                self.simproc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.simproc.kill()
                self.simproc.wait()
        if self.lk:
            self.lk.stop()


def main():
    ap = argparse.ArgumentParser(description="soak run of the bridge on loopback")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--cameras", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--sample", type=float, default=5, help="seconds between samples")
    ap.add_argument("--kills", type=int, default=None, help="kill -9 count (default: one per 4 min of chaos)")
    ap.add_argument("--out", default="", help="folder for logs and samples (default: a new temporary one)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--shared", default=os.environ.get("NB_SHARED_DIR", os.path.join(ROOT, "..", "shared")))
    ap.add_argument("--no-live", action="store_true", help="no LiveKit server and viewers")
    ap.add_argument("--keep", action="store_true", help="keep the folder (always kept on failure)")
    a = ap.parse_args()
    a.build, a.shared = os.path.abspath(a.build), os.path.abspath(a.shared)
    if a.minutes < 2 or a.cameras < 1:
        ap.error("at least 2 minutes and 1 camera")
    for prog in ("nadrel-bridge", "cloudsim", "soak_prep"):
        if not os.access(os.path.join(a.build, prog), os.X_OK):
            sys.exit(f"soak: {a.build}/{prog} missing; build first")
    if not os.path.exists(os.path.join(a.shared, "models/yolox_nano.onnx")):
        sys.exit(f"soak: no model under {a.shared}/models")
    s = Soak(a)
    try:
        rc = s.run()
    except BaseException as e:  # noqa: BLE001 - leave nothing running behind
        b = getattr(s, "bridge", None)
        if b is not None and b.alive():
            b.proc.kill()
            b.proc.wait()
        s.teardown()
        log(f"soak: aborted: {e!r}")
        log(f"{s.checks.passed} passed, {s.checks.failed + 1} failed")
        rc = 130 if isinstance(e, KeyboardInterrupt) else 1
    if rc == 0 and not a.keep and not a.out:
        shutil.rmtree(s.work, ignore_errors=True)
    else:
        log(f"logs and samples kept in {s.work}")
    sys.exit(rc)


if __name__ == "__main__":
    main()
