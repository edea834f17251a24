#!/usr/bin/env python3
"""CPU use of ostrel-runtime while nothing changes on screen, against reference GL programs.

Each case runs under an Xvfb of its own with a 5760 x 1080 screen and the three-wall room of
bench/data/three_wall_room.json (3 x 1920 x 1080), at target_fps 60:

  hidden  the program as started: projection hidden, nothing shown;
  still   a still panorama from the library loaded and played (projection shown), left alone;
  menu    the operator menu panel shown (F4), at rest, the pointer away from it;
  sliding the menu panel kept sliding: F4 pressed every 0.3 s while measuring (needs xdotool);

and in the same run the two programs of bench/gl_idle_window.cpp on the same screen:

  gl-wait     an OpenGL window that waits for events (draws only when exposed);
  gl-clear60  an OpenGL window that clears and presents at 60 Hz.

After a settling time the CPU time of the measured process (user + system, all threads) is read
from /proc over --seconds of wall time and printed as a share of one core; the X server's own
share is printed beside it. Several runtimes can be measured in one run (before and after):

  python3 bench/idle_cpu.py --gl-idle build/ci/gl_idle_window \\
      --exe before=/tmp/before/ostrel-runtime --exe after=build/ci/ostrel-runtime
"""
import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import free_port, start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 5760, 1080
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def measure(pids, seconds):
    before = [cpu_seconds(p) for p in pids]
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return [(cpu_seconds(p) - b) / wall * 100.0 for p, b in zip(pids, before)]


def png(width, height):
    """An RGB PNG with detail everywhere: hue along the heading, brightness along the elevation."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        v = y * 255 // (height - 1)
        for x in range(width):
            rows += bytes((x * 255 // (width - 1), v, 200 if ((x // 32) + (y // 32)) % 2 == 0 else 40))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def prepare_data(data, target_fps):
    os.makedirs(os.path.join(data, "profiles"))
    os.makedirs(os.path.join(data, "media"))
    with open(os.path.join(HERE, "data", "three_wall_room.json")) as f:
        room = json.load(f)
    with open(os.path.join(data, "profiles", room["id"] + ".json"), "w") as f:
        json.dump(room, f, indent=2)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"target_fps": target_fps, "last_profile_id": room["id"]}, f)
    picture = os.path.join(data, "media", "still.png")
    with open(picture, "wb") as f:
        f.write(png(2048, 1024))
    item_id = str(uuid.uuid4())
    library = {"items": [{
        "id": item_id, "type": "panoramic_image", "title": "Still", "tags": [], "initial_yaw_offset": 0.0,
        "source_url": None, "local_path": picture, "thumbnail_path": None,
        "file_size_bytes": os.path.getsize(picture), "duration_seconds": None, "width": 2048, "height": 1024,
        "codec": None, "quality": "original", "loop": False, "added_at": "2026-12-01T10:00:00Z",
        "source_id": None}]}
    with open(os.path.join(data, "library.json"), "w") as f:
        json.dump(library, f, indent=2)
    return item_id


def wait_for(what, done, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def log_has(path, text):
    try:
        with open(path, "rb") as f:
            return text.encode() in f.read()
    except OSError:
        return False


def api(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


def ws_send(port, text):
    """One text message over the WebSocket (a masked frame after the handshake)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("WebSocket closed during the handshake")
        head += chunk
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise RuntimeError("WebSocket refused: " + head.split(b"\r\n", 1)[0].decode())
    payload = text.encode()
    mask = os.urandom(4)
    s.sendall(bytes((0x81, 0x80 | len(payload))) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    return s


def stop_runtime(port, proc, xvfb, folder, keep):
    """Shuts the runtime down through the API (killing it when it does not go), then its X server."""
    try:
        api(port, "POST", "/api/v1/shutdown")
        proc.wait(timeout=20)
    except Exception:
        proc.kill()
        proc.wait()
    xvfb.terminate()
    xvfb.wait()
    if not keep:
        shutil.rmtree(folder, ignore_errors=True)


def run_runtime(exe, scenario, args, work):
    folder = tempfile.mkdtemp(prefix=f"idle-{scenario}-", dir=work)
    data = os.path.join(folder, "data")
    item_id = prepare_data(data, args.target_fps)
    xvfb, display = start_xvfb(folder, f"{WIDTH}x{HEIGHT}x24")
    port = free_port()
    env = dict(os.environ)
    env.update(DISPLAY=display, SDL_AUDIODRIVER="dummy", OSTREL_INSTANCE_LOCK_DIR=os.path.join(folder, "lock"),
               OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-idle-{os.getpid()}-{scenario}")
    console = os.path.join(folder, "console.txt")
    ws = None
    with open(os.path.join(folder, "stdout.txt"), "wb") as out, open(console, "wb") as err:
        proc = subprocess.Popen([exe, "--data-dir", data, "--port", str(port)], cwd=folder, env=env, stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL)
        try:
            wait_for("the projection window", lambda: log_has(console, "Projection window created in pill-only mode"),
                     60)
            wait_for("the API", lambda: log_has(console, f":{port}"), 30)
            if scenario == "still":
                api(port, "POST", "/api/v1/content/load", {"id": item_id})
                wait_for("the picture", lambda: log_has(console, "Loaded equirect image"), 60)
                ws = ws_send(port, json.dumps({"cmd": "play"}))
                wait_for("the shown projection", lambda: log_has(console, "Projection window shown"), 30)
            toggler = None
            if scenario in ("menu", "sliding"):
                xenv = dict(env)
                win = subprocess.run(["xdotool", "search", "--sync", "--name", "Ostrel"], env=xenv,
                                     capture_output=True, text=True, timeout=30).stdout.split()
                if not win:
                    raise RuntimeError("projection window not found")
                subprocess.run(["xdotool", "mousemove", "3000", "900"], env=xenv, check=False)
                subprocess.run(["xdotool", "windowfocus", "--sync", win[0]], env=xenv, check=False)
                subprocess.run(["xdotool", "key", "F4"], env=xenv, check=False)
                if scenario == "sliding":
                    toggler = subprocess.Popen(
                        ["sh", "-c", f"while :; do xdotool key --window {win[0]} F4; sleep 0.3; done"], env=xenv)
            time.sleep(args.settle)
            try:
                figures = measure([proc.pid, xvfb.pid], args.seconds)
            finally:
                if toggler:
                    toggler.kill()
                    toggler.wait()
            if args.keep and shutil.which("import"):  # what the screen showed, to look at afterwards
                subprocess.run(["import", "-display", display, "-window", "root", os.path.join(folder, "screen.png")],
                               check=False)
            return figures
        finally:
            if ws:
                ws.close()
            stop_runtime(port, proc, xvfb, folder, args.keep)


def run_reference(gl_idle, mode, args, work):
    folder = tempfile.mkdtemp(prefix=f"idle-gl-{mode}-", dir=work)
    xvfb, display = start_xvfb(folder, f"{WIDTH}x{HEIGHT}x24")
    env = dict(os.environ, DISPLAY=display)
    proc = subprocess.Popen([gl_idle, mode, str(WIDTH), str(HEIGHT)], env=env, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    try:
        if proc.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"{gl_idle} {mode} did not start")
        time.sleep(args.settle)
        return measure([proc.pid, xvfb.pid], args.seconds)
    finally:
        proc.kill()
        proc.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", action="append", default=[], metavar="LABEL=PATH", help="a runtime to measure")
    p.add_argument("--gl-idle", help="bench/gl_idle_window program (the reference rows)")
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--settle", type=float, default=3.0, help="seconds between start and measurement")
    p.add_argument("--target-fps", type=int, default=60)
    p.add_argument("--scenario", action="append", choices=["hidden", "still", "menu", "sliding"],
                   help="default: hidden and still")
    p.add_argument("--keep", action="store_true", help="keep each run's folder (console, data, screen.png)")
    args = p.parse_args()
    if not shutil.which("Xvfb"):
        sys.exit("Xvfb is not installed")
    work = tempfile.mkdtemp(prefix="ostrel-idle-cpu-")
    rows = []
    if args.gl_idle:
        for mode in ("wait", "clear60"):
            rows.append((f"gl-{mode}", "-", run_reference(os.path.abspath(args.gl_idle), mode, args, work)))
    for entry in args.exe:
        label, _, exe = entry.partition("=")
        exe = os.path.abspath(exe)
        for scenario in args.scenario or ["hidden", "still"]:
            rows.append((label, scenario, run_runtime(exe, scenario, args, work)))
    print(f"CPU over {args.seconds:.0f} s at target_fps {args.target_fps}, {WIDTH}x{HEIGHT} (% of one core)")
    print(f"{'program':<12} {'case':<8} {'program %':>10} {'X server %':>11}")
    for label, scenario, (prog, xcpu) in rows:
        print(f"{label:<12} {scenario:<8} {prog:>10.1f} {xcpu:>11.1f}")
    if args.keep:
        print(f"run folders kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
