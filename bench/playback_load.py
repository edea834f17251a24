#!/usr/bin/env python3
"""Presented video frame rate of ostrel-runtime with and without 50 clients polling the playback state.

Makes a 30 fps equirectangular clip (--size, default 1920 x 960) with ffmpeg (marked as such with mkvpropedit),
starts the program on a private Xvfb (--screen) with the three-wall room of bench/data/three_wall_room.json,
loads the clip from the library and plays it. Then, while the same video plays:

  quiet   --seconds without any request but the once-a-second sample;
  load    --seconds with wrk holding --connections connections on GET /api/v1/playback/state.

The presented frame rate is the render loop's own rate (GET /api/v1/status "fps", sampled once a
second): while a video plays the loop draws exactly when a new video frame arrives. Prints both
rates, the drop, and wrk's request rate, latency and any answer that was not 2xx. Exits 1 when an
answer was not 2xx or the rate dropped by 10% or more.

  python3 bench/playback_load.py --exe build/ci/ostrel-runtime [--seconds 20] [--connections 50]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu import stop_runtime  # noqa: E402
from xserver import free_port, start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def make_clip(path, seconds, size):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=s={size}:r=30:d={seconds}", "-c:v", "libx264", "-preset", "veryfast",
                    "-pix_fmt", "yuv420p", path], check=True)
    subprocess.run(["mkvpropedit", "-q", path, "--edit", "track:v1", "--set", "projection-type=1"], check=True)


def prepare_data(data, clip):
    os.makedirs(os.path.join(data, "profiles"))
    with open(os.path.join(HERE, "data", "three_wall_room.json")) as f:
        room = json.load(f)
    with open(os.path.join(data, "profiles", room["id"] + ".json"), "w") as f:
        json.dump(room, f, indent=2)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"last_profile_id": room["id"], "rest_bind_address": "::1"}, f)
    item_id = str(uuid.uuid4())
    library = {"items": [{
        "id": item_id, "type": "video360", "title": "Load", "tags": [], "initial_yaw_offset": 0.0,
        "source_url": None, "local_path": clip, "thumbnail_path": None,
        "file_size_bytes": os.path.getsize(clip), "duration_seconds": None, "width": 0, "height": 0,
        "codec": None, "quality": "original", "loop": False, "added_at": "2026-12-01T10:00:00Z",
        "source_id": None}]}
    with open(os.path.join(data, "library.json"), "w") as f:
        json.dump(library, f, indent=2)
    return item_id


def api(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        text = r.read()
        return r.status, json.loads(text) if text else None


def wait_for(what, done, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if done():
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def sample_fps(port, seconds):
    """The render loop's rate once a second; the mean of the samples and the playback position moved."""
    samples = []
    start_pos = api(port, "GET", "/api/v1/playback/state")[1]["position_seconds"]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(1.0)
        samples.append(api(port, "GET", "/api/v1/status")[1]["fps"])
    state = api(port, "GET", "/api/v1/playback/state")[1]
    if state["state"] != "playing":
        raise RuntimeError(f"the video stopped playing: {state}")
    return sum(samples) / len(samples), state["position_seconds"] - start_pos


def parse_wrk(text):
    out = {"requests_per_s": None, "non_2xx": 0, "socket_errors": 0, "latency_p99": None}
    if m := re.search(r"Requests/sec:\s+([\d.]+)", text):
        out["requests_per_s"] = float(m.group(1))
    if m := re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text):
        out["non_2xx"] = int(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text):
        out["socket_errors"] = sum(int(g) for g in m.groups())
    if m := re.search(r"99%\s+(\S+)", text):
        out["latency_p99"] = m.group(1)
    if m := re.search(r"(\d+) requests in", text):
        out["requests"] = int(m.group(1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default="build/ci/ostrel-runtime")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--size", default="1920x960", help="the clip's size (2:1)")
    ap.add_argument("--screen", default="1920x1080x24", help="the Xvfb screen (llvmpipe draws every pixel)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    for tool in ("ffmpeg", "mkvpropedit", "wrk", "Xvfb"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (bash scripts/install-deps.sh installs it)")

    work = tempfile.mkdtemp(prefix="ostrel-playback-load-")
    clip = os.path.join(work, "load.mkv")
    make_clip(clip, int(2 * args.seconds + args.settle + 20), args.size)
    data = os.path.join(work, "data")
    item_id = prepare_data(data, clip)
    xvfb, display = start_xvfb(work, args.screen)
    port = free_port()
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy",
               OSTREL_INSTANCE_LOCK_DIR=os.path.join(work, "lock"),
               OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-playback-load-{os.getpid()}")
    proc = None
    try:
        with open(os.path.join(work, "stdout.txt"), "wb") as out, open(os.path.join(work, "console.txt"), "wb") as err:
            proc = subprocess.Popen([args.exe, "--data-dir", data, "--port", str(port)], cwd=work, env=env,
                                    stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            wait_for("the API", lambda: api(port, "GET", "/api/v1/status")[0] == 200, 60)
            api(port, "POST", "/api/v1/content/load", {"id": item_id})
            wait_for("the loaded clip",
                     lambda: api(port, "GET", "/api/v1/status")[1].get("current_content_id") == item_id, 30)
            api(port, "POST", "/api/v1/play")
            wait_for("playback", lambda: api(port, "GET", "/api/v1/playback/state")[1]["state"] == "playing", 60)
            time.sleep(args.settle)

            quiet_fps, quiet_moved = sample_fps(port, args.seconds)
            wrk = subprocess.Popen(["wrk", "-t2", f"-c{args.connections}", f"-d{args.seconds}s", "--latency",
                                    "-H", "Host: 127.0.0.1", f"http://127.0.0.1:{port}/api/v1/playback/state"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            load_fps, load_moved = sample_fps(port, args.seconds)
            wrk_text, _ = wrk.communicate(timeout=args.seconds + 30)
            figures = parse_wrk(wrk_text)
    finally:
        if proc:
            stop_runtime(port, proc, xvfb, work, args.keep)
        else:
            xvfb.terminate()
            xvfb.wait()
            if not args.keep:
                shutil.rmtree(work, ignore_errors=True)

    drop = (quiet_fps - load_fps) / quiet_fps * 100.0 if quiet_fps > 0 else 100.0
    result = {"quiet_fps": round(quiet_fps, 2), "load_fps": round(load_fps, 2), "drop_percent": round(drop, 2),
              "quiet_media_seconds": round(quiet_moved, 2), "load_media_seconds": round(load_moved, 2),
              "connections": args.connections, "seconds": args.seconds, **figures}
    print(json.dumps(result, indent=2))
    # The frame rate under the polling load may fall by less than 10 %.
    print(f"playback under load: {load_fps:.1f} fps against {quiet_fps:.1f} fps quiet "
          f"ratio {load_fps / quiet_fps if quiet_fps > 0 else 0.0:.2f} (goal >= 0.90)")
    ok = figures["non_2xx"] == 0 and figures["socket_errors"] == 0 and drop < 10.0
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
