#!/usr/bin/env python3
"""A venue's day in an hour: the real program under mixed use for --minutes, sampled every 10 s.

Starts ostrel-runtime on a private Xvfb (5760 x 1080) with the three-wall room of
bench/data/three_wall_room.json and its outside services on loopback (the Street View imagery fake
of the tests, a plain file server for media downloads, resolved through `test_resolve_overrides`),
then drives, at once and for the whole run:

  - a playlist of two pictures and two local 360 clips, each shown 10-20 s, looping;
  - 20 WebSocket clients reading the status pushes; two of them send yaw commands at 30/s, and
    touch gestures go to the view routes at 30/s beside them;
  - GET /api/v1/status from 10 kept-alive connections;
  - every 2 minutes an upload of a 50 MB clip, then its deletion;
  - every minute a Street View goto and a step forward, then back to the playlist;
  - every minute a model import, spawn, transform and delete;
  - every 5 minutes a media download job, then the deletion of its item;
  - the dashboard open in headless Chromium.

Every 10 s it samples the program's resident memory, open descriptors, threads, child processes and
the files in its temporary folder, and at the end prints one verdict line:

  soak N min: rss +X% after warm-up, fds +F, threads +T, children left C, errors E, commands lost L: ok|FAILS

ok needs: resident memory at rest grown by at most 5% between the end of the warm-up (minute 10, or a third
of a shorter run) and the end; descriptors, threads, child processes and temporary files back at
their warm-up level. Both sides are samples at rest taken the same way: the running jobs of the
drivers finished and new ones held back, the playlist stopped and nothing shown, the decoder gone;
after the warm-up one is taken and the playlist and jobs go on; no 5xx answer; no command lost (each yaw marker
sent on a WebSocket shows in the status); every WebSocket client still connected.
The samples go to samples.csv (and memory.png when matplotlib is there) in the run folder, each with the
resident memory by kind of mapping (main heap, thread arenas, other anonymous memory, LLVM and its
JIT code, shared memory, files), so a step of memory shows where it lies.

  python3 bench/soak.py [--minutes 60] [--exe build/ci/ostrel-runtime] [--keep]
"""
import argparse
import base64
import csv
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import free_port, start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# ---- Media made for the run ------------------------------------------------------------------

def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True,
                   stdin=subprocess.DEVNULL)


def make_clip(path, seconds, size="1920x960", rate="30", bitrate=None):
    extra = ["-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate] if bitrate else ["-preset", "veryfast"]
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=s={size}:r={rate}:d={seconds}", "-c:v", "libx264", *extra,
           "-pix_fmt", "yuv420p", path)
    if path.endswith(".mkv"):
        subprocess.run(["mkvpropedit", "-q", path, "--edit", "track:v1", "--set", "projection-type=1"], check=True)


def make_spherical_mp4(path, seconds, size):
    """An MP4 clip that carries the equirectangular projection, as a 360 video on a video site does:
    made as Matroska with the projection set, then copied into MP4, whose writer keeps it."""
    source = path[:-len(".mp4")] + ".source.mkv"
    make_clip(source, seconds, size=size)
    ffmpeg("-i", source, "-c", "copy", "-strict", "unofficial", path)
    os.remove(source)


def make_picture(path, colour):
    ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:s=2048x1024,drawgrid=w=128:h=128:c=white", "-frames:v", "1",
           path)


def make_cube_gltf(path):
    """A unit cube as a self-contained .gltf (buffer as a data URI), 24 vertices and 36 indices."""
    faces = [((1, 0, 0), (0, 1, 0)), ((-1, 0, 0), (0, 1, 0)), ((0, 1, 0), (0, 0, 1)),
             ((0, -1, 0), (0, 0, 1)), ((0, 0, 1), (0, 1, 0)), ((0, 0, -1), (0, 1, 0))]
    pos, nrm, idx = [], [], []
    for n, u in faces:
        v = (n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0])
        base = len(pos)
        for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            pos.append(tuple(0.5 * (n[k] + su * u[k] + sv * v[k]) for k in range(3)))
            nrm.append(n)
        idx += [base, base + 1, base + 2, base, base + 2, base + 3]
    blob = b"".join(struct.pack("<3f", *p) for p in pos) + b"".join(struct.pack("<3f", *n) for n in nrm)
    blob += b"".join(struct.pack("<H", i) for i in idx)
    doc = {
        "asset": {"version": "2.0", "generator": "soak"},
        "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2, "material": 0}]}],
        "materials": [{"pbrMetallicRoughness": {"baseColorFactor": [0.8, 0.3, 0.2, 1.0]}}],
        "buffers": [{"byteLength": len(blob),
                     "uri": "data:application/octet-stream;base64," + base64.b64encode(blob).decode()}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 288, "target": 34962},
                        {"buffer": 0, "byteOffset": 288, "byteLength": 288, "target": 34962},
                        {"buffer": 0, "byteOffset": 576, "byteLength": 72, "target": 34963}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 24, "type": "VEC3",
                       "min": [-0.5, -0.5, -0.5], "max": [0.5, 0.5, 0.5]},
                      {"bufferView": 1, "componentType": 5126, "count": 24, "type": "VEC3"},
                      {"bufferView": 2, "componentType": 5123, "count": 36, "type": "SCALAR"}],
    }
    with open(path, "w") as f:
        json.dump(doc, f)


# ---- Talking to the program ------------------------------------------------------------------

class Tally:
    """What went wrong, from every thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.errors = []  # (time, what)
        self.server_errors = 0
        self.requests = 0

    def error(self, what):
        with self.lock:
            self.errors.append((time.strftime("%H:%M:%S"), what))
        print(f"soak: {what}", file=sys.stderr, flush=True)

    def answered(self, status, what):
        with self.lock:
            self.requests += 1
            if status >= 500:
                self.server_errors += 1
        if status >= 500:
            self.error(f"{what} answered {status}")


class Api:
    def __init__(self, port, tally, key=None):
        self.port = port
        self.tally = tally
        self.key = key

    def auth(self, headers):
        if self.key:
            headers.setdefault("Authorization", f"Bearer {self.key}")
        return headers

    def call(self, method, path, body=None, headers=None, timeout=60, expect=(200, 201, 202, 204), quiet=False):
        data = None
        hdrs = self.auth(dict(headers or {}))
        if body is not None and not isinstance(body, (bytes, bytearray)):
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        elif body is not None:
            data = body
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=data, headers=hdrs)
            r = conn.getresponse()
            text = r.read()
            status = r.status
        except OSError as e:
            if not quiet:
                self.tally.error(f"{method} {path}: {e}")
            return None, None
        finally:
            conn.close()
        self.tally.answered(status, f"{method} {path}")
        value = None
        if text:
            try:
                value = json.loads(text)
            except ValueError:
                value = text.decode(errors="replace")
        if expect and status not in expect:
            self.tally.error(f"{method} {path} answered {status}: {str(value)[:300]}")
        return status, value

    def multipart(self, path, file_path, file_name, metadata=None, timeout=300):
        boundary = "soak" + uuid.uuid4().hex
        head = b""
        if metadata is not None:
            head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
                     f"Content-Type: application/json\r\n\r\n{json.dumps(metadata)}\r\n").encode()
        head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{file_name}\"\r\n"
                 f"Content-Type: application/octet-stream\r\n\r\n").encode()
        tail = f"\r\n--{boundary}--\r\n".encode()
        size = len(head) + os.path.getsize(file_path) + len(tail)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest("POST", path)
            conn.putheader("Content-Type", f"multipart/form-data; boundary={boundary}")
            conn.putheader("Content-Length", str(size))
            for k, v in self.auth({}).items():
                conn.putheader(k, v)
            conn.endheaders()
            try:
                conn.send(head)
                with open(file_path, "rb") as f:
                    while chunk := f.read(1 << 20):
                        conn.send(chunk)
                conn.send(tail)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server answered before the whole body was sent: read that answer
            r = conn.getresponse()
            text = r.read()
            status = r.status
        except OSError as e:
            self.tally.error(f"POST {path} ({file_name}): {e}")
            return None, None
        finally:
            conn.close()
        self.tally.answered(status, f"POST {path}")
        value = json.loads(text) if text else None
        if status not in (200, 201, 202):
            self.tally.error(f"POST {path} ({file_name}) answered {status}: {str(value)[:300]}")
        return status, value


def wait_for(what, done, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if done():
                return True
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


# ---- WebSocket clients -----------------------------------------------------------------------

class WsClient:
    """A plain WebSocket client (RFC 6455) on a socket: masked text frames out, pings answered."""

    def __init__(self, port):
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("closed during the handshake")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise OSError(f"upgrade refused: {head[:80]!r}")
        self.sock.settimeout(None)
        self.write_lock = threading.Lock()
        self.open = True

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.write_lock:
            self.sock.sendall(head + mask + body)

    def send_text(self, text):
        self.send_frame(0x1, text.encode())

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("connection closed by the server")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def messages(self):
        """Yields each text message; answers pings; ends on a close frame."""
        parts = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 0x9:
                self.send_frame(0xA, payload)
            elif opcode == 0x8:
                self.open = False
                return
            elif opcode in (0x0, 0x1):
                parts += payload
                if b0 & 0x80:
                    yield parts.decode(errors="replace")
                    parts = b""

    def close(self):
        try:
            if self.open:
                self.send_frame(0x8, struct.pack(">H", 1000))
        except OSError:
            pass
        self.open = False
        try:
            self.sock.close()
        except OSError:
            pass


class WsClients:
    """20 clients on /ws reading the status pushes; two send yaw commands at 30/s. A yaw marker
    sent every 10 s must show in the status pushes within 5 s, else it counts as a command lost."""

    def __init__(self, port, tally, count=20, senders=2):
        self.port, self.tally, self.count, self.senders = port, tally, count, senders
        self.stop = threading.Event()
        self.pause = threading.Event()
        self.clients = []
        self.disconnected = 0
        self.markers_sent = 0
        self.lost = 0
        self.pushes = 0
        self.last_yaw = None
        # Every yaw pushed while a marker is checked: a marker seen once counts, even when a later
        # turn (a Street View load, a touch's last step) moves the view on before the check looks.
        self.watching = None
        # Held by whatever else turns the view on purpose (a touch gesture, a Street View visit) for
        # as long as it does, and by the marker while it is checked, so the two do not cross.
        self.turning = threading.Lock()
        self.lock = threading.Lock()
        self.threads = []

    def start(self):
        for _ in range(self.count):
            self.clients.append(WsClient(self.port))
        for c in self.clients:
            self.spawn(self.reader, c)
        for i in range(self.senders):
            self.spawn(self.sender, self.clients[i], i)
        self.spawn(self.marker, self.clients[self.senders])

    def spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def reader(self, client):
        try:
            for message in client.messages():
                try:
                    value = json.loads(message)
                except ValueError:
                    continue
                yaw = find_yaw(value)
                with self.lock:
                    self.pushes += 1
                    if yaw is not None:
                        self.last_yaw = yaw
                        if self.watching is not None:
                            self.watching.append(yaw)
            if not self.stop.is_set():
                raise OSError("closed by the server")
        except OSError as e:
            if not self.stop.is_set():
                client.open = False
                with self.lock:
                    self.disconnected += 1
                self.tally.error(f"WebSocket client closed: {e}")

    def sender(self, client, phase):
        t = 0
        while not self.stop.wait(1 / 30):
            if self.pause.is_set():
                continue
            t += 1
            try:
                client.send_text(json.dumps({"cmd": "yaw_delta", "value": 0.5 if (t // 60 + phase) % 2 else -0.5}))
            except OSError as e:
                if not self.stop.is_set():
                    self.tally.error(f"WebSocket send: {e}")
                return

    def marker(self, client):
        while not self.stop.wait(10):
            value = round(random.uniform(-170, 170), 1)
            # The senders pause while the marker is checked, so the absolute yaw holds; a touch
            # gesture or a Street View visit under way is let finish first, and a fling's turn
            # after a touch dies down within half a second.
            self.pause.set()
            with self.turning:
                time.sleep(0.5)
                with self.lock:
                    self.watching = []
                try:
                    client.send_text(json.dumps({"cmd": "yaw", "value": value}))
                except OSError as e:
                    if not self.stop.is_set():
                        self.tally.error(f"WebSocket send: {e}")
                    return
                self.markers_sent += 1
                deadline = time.monotonic() + 5
                seen = False
                while not seen and time.monotonic() < deadline:
                    time.sleep(0.05)
                    with self.lock:
                        seen = any(abs(angle_diff(yaw, value)) < 0.05 for yaw in self.watching)
                        last = self.last_yaw
                with self.lock:
                    self.watching = None
                if not seen:
                    self.lost += 1
                    self.tally.error(f"yaw marker {value} not seen in the status (last {last})")
            self.pause.clear()

    def finish(self):
        self.stop.set()
        self.open_at_end = sum(1 for c in self.clients if c.open)
        for c in self.clients:
            c.close()
        for t in self.threads:
            t.join(timeout=10)


def angle_diff(a, b):
    return (a - b + 180.0) % 360.0 - 180.0


def find_yaw(value):
    """The view yaw of a status push, wherever the push keeps it."""
    if isinstance(value, dict):
        for key in ("yaw", "yaw_degrees", "view_yaw"):
            if key in value and isinstance(value[key], (int, float)):
                return float(value[key])
        for key in ("view", "status", "data"):
            if key in value:
                found = find_yaw(value[key])
                if found is not None:
                    return found
    return None


# ---- Sampling ----------------------------------------------------------------------------------

def children_of(pid):
    """Every live descendant of pid, by parent links in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            state = stat[stat.rindex(")") + 2]
        except (OSError, ValueError):
            continue
        if state != "Z":
            parents.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def memory_breakdown(pid):
    """Resident MiB by kind of mapping, and the number of thread arena mappings holding memory: the main
    heap, the heaps of the allocator's thread arenas (reserved without swap backing: VmFlags "nr"),
    other anonymous memory (stacks, large blocks mapped on their own), the LLVM library and the JIT
    code of the software renderer, shared memory, and other files. Answers in which kind of mapping
    a step of resident memory lies."""
    kinds = {"heap": 0, "arenas": 0, "anon": 0, "llvm": 0, "shm": 0, "files": 0}
    arena_maps = 0
    try:
        with open(f"/proc/{pid}/smaps") as f:
            name = perm = ""
            rss = 0
            for line in f:
                head = line.split(None, 5)
                if "-" in head[0] and not head[0].endswith(":"):
                    perm, name = head[1], head[5].strip() if len(head) > 5 else ""
                elif head[0] == "Rss:":
                    rss = int(head[1])
                elif head[0] == "VmFlags:" and rss:
                    if name == "[heap]":
                        kind = "heap"
                    elif "LLVM" in name or (not name and "x" in perm):
                        kind = "llvm"
                    elif name.startswith(("/dev/shm", "/memfd:", "/SYSV")):
                        kind = "shm"
                    elif name and not name.startswith("["):
                        kind = "files"
                    elif "nr" in head[1:] or " nr" in line:
                        kind = "arenas"
                        arena_maps += 1
                    else:
                        kind = "anon"
                    kinds[kind] += rss
                    rss = 0
    except OSError:
        return ""
    return " ".join(f"{k}={v / 1024:.0f}" for k, v in kinds.items()) + f" arena_maps={arena_maps}"


def sample(pid, tmp_dir):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    rss_kib = int(status["VmRSS"].split()[0])
    threads = int(status["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    temp = sum(len(files) + len(dirs) for _, dirs, files in os.walk(tmp_dir))
    return {"t": time.monotonic(), "rss_mib": rss_kib / 1024.0, "fds": fds, "threads": threads,
            "children": len(children_of(pid)), "temp_files": temp, "memory": memory_breakdown(pid)}


# ---- The workload --------------------------------------------------------------------------------

class Gate:
    """Lets the jobs of the drivers run side by side, and a sample at rest wait until none runs
    and hold new ones back while it is taken."""

    def __init__(self):
        self.cond = threading.Condition()
        self.running = 0
        self.closed = False

    def __enter__(self):
        with self.cond:
            self.cond.wait_for(lambda: not self.closed)
            self.running += 1

    def __exit__(self, *exc):
        with self.cond:
            self.running -= 1
            self.cond.notify_all()

    def hold(self):
        with self.cond:
            self.closed = True
            self.cond.wait_for(lambda: self.running == 0)

    def release(self):
        with self.cond:
            self.closed = False
            self.cond.notify_all()


class Soak:
    def __init__(self, args):
        self.args = args
        self.tally = Tally()
        self.stop = threading.Event()
        self.jobs = Gate()
        self.folder = tempfile.mkdtemp(prefix="ostrel-soak-")
        self.media = os.path.join(self.folder, "media")
        self.data = os.path.join(self.folder, "data")
        self.tmp = os.path.join(self.folder, "tmp")
        self.samples = []
        self.counts = {}
        self.threads = []
        for d in (self.media, self.tmp, self.data):
            os.makedirs(d, exist_ok=True)

    def count(self, what):
        with self.tally.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    # -- set-up
    def make_media(self):
        m = self.media
        make_picture(os.path.join(m, "red.jpg"), "0x803020")
        make_picture(os.path.join(m, "blue.jpg"), "0x203080")
        make_clip(os.path.join(m, "clip-a.mkv"), 12)
        make_clip(os.path.join(m, "clip-b.mkv"), 12, rate="25")
        make_clip(os.path.join(m, "upload.mkv"), 20, size="1920x960", bitrate="20M")
        make_spherical_mp4(os.path.join(m, "download.mp4"), 6, "1280x640")
        make_cube_gltf(os.path.join(m, "cube.gltf"))

    def start_fakes(self):
        fakes_exe = os.path.join(os.path.dirname(self.args.exe), "bench", "soak_fakes")
        self.fakes = subprocess.Popen([fakes_exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.imagery = json.loads(self.fakes.stdout.readline())
        media = self.media

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=media, **kw)

            def log_message(self, *a):
                pass

        self.file_server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Quiet)
        self.file_server.daemon_threads = True
        threading.Thread(target=self.file_server.serve_forever, daemon=True).start()
        self.media_port = self.file_server.server_address[1]

    def prepare_data(self):
        os.makedirs(os.path.join(self.data, "profiles"))
        with open(os.path.join(HERE, "data", "three_wall_room.json")) as f:
            room = json.load(f)
        with open(os.path.join(self.data, "profiles", room["id"] + ".json"), "w") as f:
            json.dump(room, f, indent=2)
        url = self.imagery["imagery_url"]
        config = {"last_profile_id": room["id"], "rest_bind_address": "::1",
                  "streetview_rpc_url": url, "streetview_tile_url": url, "streetview_photo_url": url,
                  "geocoder_url": url,
                  "test_resolve_overrides": [self.imagery["resolve"], f"media.test:{self.media_port}:127.0.0.1"],
                  "update_check_url": f"http://127.0.0.1:{self.media_port}/no-update.json"}
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump(config, f)

    def start_program(self):
        self.xvfb, display = start_xvfb(self.folder, "5760x1080x24")
        self.port = free_port()
        env = dict(os.environ)
        env.update(DISPLAY=display, SDL_AUDIODRIVER="dummy", TMPDIR=self.tmp,
                   OSTREL_INSTANCE_LOCK_DIR=os.path.join(self.folder, "lock"),
                   OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-soak-{os.getpid()}")
        self.env = env
        self.console = os.path.join(self.folder, "console.txt")
        self.out = open(os.path.join(self.folder, "stdout.txt"), "wb")
        self.err = open(self.console, "wb")
        self.proc = subprocess.Popen([self.args.exe, "--data-dir", self.data, "--port", str(self.port)],
                                     cwd=self.folder, env=env, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL)
        self.api = Api(self.port, self.tally)
        wait_for("the API", lambda: self.api.call("GET", "/api/v1/status", expect=None, quiet=True)[0] == 200,
                 60)
        with open(os.path.join(self.data, "config.json")) as f:
            self.api.key = json.load(f)["api_key"]

    def upload(self, name, metadata=None):
        status, value = self.api.multipart("/api/v1/content/upload", os.path.join(self.media, name), name, metadata)
        if status not in (200, 201, 202) or not isinstance(value, dict):
            raise RuntimeError(f"upload of {name} failed: {status} {value}")
        return value.get("id") or value.get("item", {}).get("id")

    def build_library(self):
        self.pictures = [self.upload("red.jpg"), self.upload("blue.jpg")]
        self.clips = [self.upload("clip-a.mkv"), self.upload("clip-b.mkv")]
        items = []
        for pic, clip in zip(self.pictures, self.clips):
            items.append({"content_id": pic, "duration_seconds": random.uniform(10, 20)})
            items.append({"content_id": clip, "duration_seconds": random.uniform(10, 20)})
        status, value = self.api.call("POST", "/api/v1/playlists",
                                      {"name": "Soak", "items": items, "loop_mode": "entire_playlist"})
        if status not in (200, 201):
            raise RuntimeError(f"playlist not created: {status} {value}")
        self.playlist = value.get("id") or value.get("playlist", {}).get("id")

    def start_playlist(self):
        self.api.call("POST", f"/api/v1/playlists/{self.playlist}/start", {})

    def stop_showing(self):
        """The playlist stopped and nothing shown: no decoder, no picture, no scene. Always from the
        same item (the first picture, shown a few seconds), since what the stop frees, and so what
        the allocator keeps of it, depends on what was shown."""
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            _, status = self.api.call("GET", "/api/v1/status", expect=None)
            if isinstance(status, dict) and status.get("current_content_id") == self.pictures[0]:
                time.sleep(3)
                break
            time.sleep(0.5)
        self.api.call("POST", f"/api/v1/playlists/{self.playlist}/stop", {}, expect=(200, 204, 400, 409))
        self.api.call("POST", "/api/v1/stop", {}, expect=(200, 204, 409))

    # -- drivers
    def every(self, seconds, what, fn, first=None):
        def loop():
            wait = seconds if first is None else first
            while not self.stop.wait(wait):
                wait = seconds
                try:
                    with self.jobs:
                        fn()
                    self.count(what)
                except Exception as e:  # noqa: BLE001 - a driver's failure is a soak error, not a crash
                    self.tally.error(f"{what}: {e!r}")
        t = threading.Thread(target=loop, name=what, daemon=True)
        t.start()
        self.threads.append(t)

    def status_poller(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        while not self.stop.is_set():
            try:
                conn.request("GET", "/api/v1/status")
                r = conn.getresponse()
                r.read()
                self.tally.answered(r.status, "GET /api/v1/status")
            except OSError as e:
                if self.stop.is_set():
                    break
                self.tally.error(f"status poll: {e}")
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.stop.wait(0.1)
        conn.close()

    def toucher(self):
        """A touch gesture every 2 s: a start, 30 moves at 30/s, an end."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

        def post(path, body):
            conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            self.tally.answered(r.status, f"POST {path}")
            if r.status >= 400:
                self.tally.error(f"POST {path} answered {r.status}")

        while not self.stop.is_set():
            while self.ws.pause.is_set() and not self.stop.is_set():
                time.sleep(0.05)
            try:
                with self.ws.turning:
                    post("/api/v1/view/touch_start", {"x": 960.0, "y": 540.0})
                    for i in range(30):
                        if self.stop.wait(1 / 30) or self.ws.pause.is_set():
                            break
                        post("/api/v1/view/touch_delta",
                             {"pixel_delta_x": 4.0 if i % 2 else -4.0, "canvas_width": 1920.0})
                    post("/api/v1/view/touch_end", {"x": 960.0, "y": 540.0})
                self.count("touch gesture")
            except OSError as e:
                if self.stop.is_set():
                    break
                self.tally.error(f"touch: {e}")
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.stop.wait(1.0)
        conn.close()

    def upload_and_delete(self):
        item = self.upload("upload.mkv", {"title": "Soak upload"})
        self.api.call("DELETE", f"/api/v1/media/{item}")

    def street_view(self):
        # A visit turns the view (each panorama loads at its own heading): no yaw marker meanwhile.
        with self.ws.turning:
            self.visit_street_view()

    def visit_street_view(self):
        lat, lng = self.imagery["lat"], self.imagery["lng"]
        self.api.call("POST", "/api/v1/streetview/goto", {"lat": lat, "lng": lng})
        time.sleep(5)
        # The view turns all the time, so a step may find no link ahead: a clear 404, not a fault.
        status, _ = self.api.call("POST", "/api/v1/streetview/navigate", {"direction": "forward"},
                                  expect=(200, 404))
        if status == 404:
            self.api.call("POST", "/api/v1/streetview/navigate", {"direction": "backward"}, expect=(200, 404))
        time.sleep(5)
        self.start_playlist()

    def object_ids(self, state):
        objects = state.get("instances", []) if isinstance(state, dict) else []
        return {o.get("id") for o in objects if isinstance(o, dict)}

    def model_cycle(self):
        """An import of the cube model, a spawned primitive beside it, a transform of each, both deleted."""
        _, before = self.api.call("GET", "/api/v1/objects/state")
        status, imported = self.api.multipart("/api/v1/objects/import-local", os.path.join(self.media, "cube.gltf"),
                                              "cube.gltf", {"title": "Soak cube"})
        if status not in (200, 201):
            raise RuntimeError(f"import failed: {status} {imported}")
        status, spawned = self.api.call("POST", "/api/v1/objects/spawn",
                                        {"title": "Soak primitive", "primitive": "cube", "transform": None})
        if status not in (200, 201):
            raise RuntimeError(f"spawn failed: {status} {spawned}")
        new = self.object_ids(spawned) - self.object_ids(before)
        if len(new) != 2:
            raise RuntimeError(f"expected two new objects, found {len(new)}")
        for i, obj in enumerate(sorted(new)):
            self.api.call("POST", f"/api/v1/objects/{obj}/transform",
                          {"position_m": [0.3 * i, 0.0, -1.5], "rotation_degrees": [0.0, 30.0, 0.0], "scale": 0.5})
        time.sleep(2)
        for obj in new:
            self.api.call("DELETE", f"/api/v1/objects/{obj}")

    def download_job(self):
        status, value = self.api.call("POST", "/api/v1/media/download",
                                      {"url": f"http://media.test:{self.media_port}/download.mp4"})
        if status not in (200, 201, 202) or not isinstance(value, dict):
            raise RuntimeError(f"download not started: {status} {value}")
        job = value.get("job_id") or value.get("id")
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and not self.stop.is_set():
            status, state = self.api.call("GET", f"/api/v1/media/jobs/{job}", expect=None)
            if isinstance(state, dict) and state.get("status") in ("completed", "complete", "done", "failed",
                                                                   "error", "cancelled"):
                break
            time.sleep(1)
        else:
            raise RuntimeError(f"download job {job} did not finish: {state}")
        if state.get("status") in ("failed", "error", "cancelled"):
            raise RuntimeError(f"download job {job} failed: {state}")
        item = state.get("content_id") or state.get("item_id") or (state.get("result") or {}).get("id")
        if item:
            self.api.call("DELETE", f"/api/v1/media/{item}")

    def open_dashboard(self):
        chromium = shutil.which("chromium")
        if not chromium:
            self.tally.error("chromium is not installed: the dashboard is not open")
            self.browser = None
            return
        profile = os.path.join(self.folder, "chromium")
        self.browser = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
             "--remote-debugging-port=0", f"http://localhost:{self.port}/"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, "chromium.txt"), "wb"),
            stdin=subprocess.DEVNULL)

    # -- the run
    def run(self):
        a = self.args
        print(f"soak: preparing in {self.folder}", flush=True)
        self.make_media()
        self.faults_failed = []
        if a.faults:
            from soak_faults import run_faults
            self.faults_failed = run_faults(self.folder, a.exe, self.media, a.keep, a.only)
            print(f"soak: faults {'ok' if not self.faults_failed else 'FAIL: ' + ', '.join(self.faults_failed)}",
                  flush=True)
            if a.minutes <= 0:
                return 1 if self.faults_failed else 0
        self.start_fakes()
        self.prepare_data()
        self.start_program()
        self.build_library()
        self.start_playlist()
        self.open_dashboard()
        self.ws = WsClients(self.port, self.tally)
        self.ws.start()
        for _ in range(10):
            t = threading.Thread(target=self.status_poller, daemon=True)
            t.start()
            self.threads.append(t)
        t = threading.Thread(target=self.toucher, daemon=True)
        t.start()
        self.threads.append(t)
        self.every(120, "upload", self.upload_and_delete, first=30)
        self.every(60, "street view", self.street_view, first=20)
        self.every(60, "model", self.model_cycle, first=40)
        self.every(300, "download", self.download_job, first=50)

        total = a.minutes * 60
        warm = min(600, total / 3)
        self.warm_rest = None
        self.start = start = time.monotonic()
        with open(os.path.join(self.folder, "samples.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["seconds", "rss_mib", "fds", "threads", "children", "temp_files", "memory"])
            while time.monotonic() - start < total:
                if self.proc.poll() is not None:
                    self.tally.error(f"the program ended with {self.proc.returncode}")
                    break
                s = sample(self.proc.pid, self.tmp)
                s["t"] -= start
                self.samples.append(s)
                w.writerow([round(s["t"]), round(s["rss_mib"], 1), s["fds"], s["threads"], s["children"],
                            s["temp_files"], s["memory"]])
                f.flush()
                print(f"soak: {s['t'] / 60:5.1f} min rss {s['rss_mib']:.0f} MiB fds {s['fds']} threads "
                      f"{s['threads']} children {s['children']} temp {s['temp_files']} "
                      f"errors {len(self.tally.errors)}", flush=True)
                if self.warm_rest is None and s["t"] >= warm:
                    self.warm_rest = self.sample_at_rest(restart=True)
                    print(f"soak: at rest after the warm-up: rss {self.warm_rest['rss_mib']:.0f} MiB "
                          f"{self.warm_rest['memory']}", flush=True)
                time.sleep(10)
        self.stop.set()
        self.ws.finish()
        for t in self.threads:
            t.join(timeout=300)
        return self.verdict(warm)

    def sample_at_rest(self, restart=False):
        """The program's state at rest, taken the same way after the warm-up and at the end: no job
        of a driver running (the running ones finish first, new ones wait), the playlist stopped and
        nothing shown, the helpers of the last jobs gone (at most 60 s), then the lowest of three
        samples 2 s apart. With restart the playlist plays again and the jobs go on."""
        self.jobs.hold()
        try:
            self.stop_showing()
            deadline = time.monotonic() + 60
            s = sample(self.proc.pid, self.tmp)
            while time.monotonic() < deadline and s["children"] > 0:
                time.sleep(2)
                s = sample(self.proc.pid, self.tmp)
            rest = []
            for _ in range(3):
                time.sleep(2)
                rest.append(sample(self.proc.pid, self.tmp))
            s = min(rest, key=lambda r: r["rss_mib"])
            if restart:
                self.start_playlist()
        finally:
            self.jobs.release()
        return s

    def verdict(self, warm):
        alive = self.proc.poll() is None
        if not alive or self.warm_rest is None:
            print(f"soak {self.args.minutes} min: the program did not last the run: FAILS")
            return 1
        # Like with like: both sides are samples at rest (no job running, nothing shown), not a
        # sample that happens to fall inside an upload, an import or a clip's decoding.
        self.base = self.warm_rest
        end = self.sample_at_rest()
        print(f"soak: at rest at the end: rss {end['rss_mib']:.0f} MiB {end['memory']}")
        resting = self.base["rss_mib"]
        rss_growth = 100.0 * (end["rss_mib"] - resting) / resting
        fds = end["fds"] - self.base["fds"]
        threads = end["threads"] - self.base["threads"]
        children = end["children"] - self.base["children"]
        temp = end["temp_files"] - self.base["temp_files"]
        ws = self.ws
        still_open = getattr(ws, "open_at_end", 0)
        errors = len(self.tally.errors)
        ok = (not self.faults_failed and rss_growth <= 5.0 and fds <= 0 and threads <= 0 and children <= 0 and temp <= 0 and
              self.tally.server_errors == 0 and ws.lost == 0 and still_open == ws.count and errors == 0)
        plot(self.folder, self.samples, warm, [(r["t"] - self.start, r["rss_mib"]) for r in (self.base, end)])
        print(f"soak: {self.tally.requests} answers, {ws.pushes} status pushes, {ws.markers_sent} yaw markers, "
              f"{still_open} of {ws.count} WebSocket clients open at the end, temporary files {temp:+d}, "
              f"5xx {self.tally.server_errors}; "
              + ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items())))
        for when, what in self.tally.errors[:20]:
            print(f"soak: error at {when}: {what}")
        print(f"soak {self.args.minutes} min: rss {rss_growth:+.1f}% after warm-up, fds {fds:+d}, "
              f"threads {threads:+d}, children left {max(children, 0)}, errors {errors}, commands lost {ws.lost}: "
              f"{'ok' if ok else 'FAILS'}")
        return 0 if ok else 1

    def close(self):
        for name in ("browser",):
            p = getattr(self, name, None)
            if p:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if getattr(self, "proc", None) and self.proc.poll() is None:
            try:
                Api(self.port, Tally()).call("POST", "/api/v1/shutdown", expect=None, timeout=10)
                self.proc.wait(timeout=30)
            except Exception:  # noqa: BLE001
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "xvfb", None):
            self.xvfb.terminate()
            self.xvfb.wait()
        if getattr(self, "fakes", None):
            self.fakes.stdin.close()
            self.fakes.wait(timeout=10)
        if getattr(self, "file_server", None):
            self.file_server.shutdown()
        if not self.args.keep:
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            print(f"soak: kept {self.folder}")


def plot(folder, samples, warm, rests):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, ax = plt.subplots(figsize=(6, 3), dpi=100)
    ax.plot([s["t"] / 60 for s in samples], [s["rss_mib"] for s in samples])
    ax.axvline(warm / 60, color="grey", linestyle="--")
    ax.plot([t / 60 for t, _ in rests], [rss for _, rss in rests], "o", color="black", label="at rest")
    ax.legend(loc="lower right")
    ax.set_xlabel("minutes")
    ax.set_ylabel("resident MiB")
    ax.set_title("ostrel-runtime under the soak")
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "memory.png"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "ci", "ostrel-runtime"))
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--keep", action="store_true", help="keep the run folder (logs, samples, plot)")
    ap.add_argument("--faults", action="store_true",
                    help="first run the fault cases (bench/soak_faults.py), each against a program of its own")
    ap.add_argument("--only", nargs="*", help="with --faults: run only these cases (--minutes 0: no soak)")
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    soak = Soak(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return soak.run()
    finally:
        soak.close()


if __name__ == "__main__":
    sys.exit(main())
