#!/usr/bin/env python3
"""Picture load time and memory of ostrel-runtime for an 8192 x 4096 JPEG panorama.

In one run:

  decode  the floor: the same JPEG decoded by TurboJPEG on one thread into a fresh buffer
          (libturbojpeg through ctypes, the file already in memory), the best of --repeats;
  load    POST /api/v1/content/load of that file until the runtime logs "Applied decoded image",
          timed from just before the request to the log line's own time stamp, the best of
          --repeats (each load waits for the previous one and its fade);
  memory  the runtime's resident memory (VmRSS) after the first load and play, and after the
          sixth load of the same picture while it is shown.

The runtime runs under an Xvfb of its own with the three-wall room of bench/data (5760 x 1080).

  python3 bench/picture_load.py --exe build/ci/ostrel-runtime
"""
import argparse
import ctypes
import ctypes.util
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu import api, log_has, stop_runtime, wait_for, ws_send  # noqa: E402
from xserver import free_port, start_xvfb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 5760, 1080
PANO_W, PANO_H = 8192, 4096
APPLIED = "Applied decoded image"


def make_jpeg(path):
    """A detailed 8192 x 4096 JPEG (ffmpeg's test source), so the decoder has real work."""
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={PANO_W}x{PANO_H}",
                    "-frames:v", "1", "-q:v", "3", path], check=True)


def turbojpeg_floor(path, repeats):
    """Seconds of the fastest one-thread TurboJPEG decode of the file into an unset buffer."""
    tj = ctypes.CDLL(ctypes.util.find_library("turbojpeg") or "libturbojpeg.so.0")
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    tj.tjInitDecompress.restype = ctypes.c_void_p
    tj.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    tj.tjDestroy.argtypes = [ctypes.c_void_p]
    with open(path, "rb") as f:
        data = f.read()
    tjpf_rgba, tjflag_accuratedct = 7, 4096
    best = None
    for _ in range(repeats):
        handle = tj.tjInitDecompress()
        buf = libc.malloc(PANO_W * PANO_H * 4)
        t0 = time.perf_counter()
        rc = tj.tjDecompress2(handle, data, len(data), buf, PANO_W, 0, PANO_H, tjpf_rgba, tjflag_accuratedct)
        took = time.perf_counter() - t0
        libc.free(buf)
        tj.tjDestroy(handle)
        if rc != 0:
            raise RuntimeError("TurboJPEG could not decode the test picture")
        best = took if best is None else min(best, took)
    return best


def prepare_data(data, picture):
    os.makedirs(os.path.join(data, "profiles"))
    with open(os.path.join(HERE, "data", "three_wall_room.json")) as f:
        room = json.load(f)
    with open(os.path.join(data, "profiles", room["id"] + ".json"), "w") as f:
        json.dump(room, f, indent=2)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"target_fps": 60, "last_profile_id": room["id"]}, f)
    item_id = str(uuid.uuid4())
    library = {"items": [{
        "id": item_id, "type": "panoramic_image", "title": "Pano", "tags": [], "initial_yaw_offset": 0.0,
        "source_url": None, "local_path": picture, "thumbnail_path": None,
        "file_size_bytes": os.path.getsize(picture), "duration_seconds": None, "width": PANO_W, "height": PANO_H,
        "codec": None, "quality": "original", "loop": False, "added_at": "2026-12-01T10:00:00Z",
        "source_id": None}]}
    with open(os.path.join(data, "library.json"), "w") as f:
        json.dump(library, f, indent=2)
    return item_id


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def applied_times(console):
    """The time stamps (seconds since the epoch) of every "Applied decoded image" line so far."""
    out = []
    with open(console, "rb") as f:
        for raw in f:
            if APPLIED.encode() not in raw:
                continue
            try:
                ts = json.loads(raw)["ts"]
            except (ValueError, KeyError):
                continue
            out.append(datetime.datetime.fromisoformat(ts).timestamp())
    return out


def load_once(port, item_id, console, timeout=120):
    """Seconds from the request to the "Applied decoded image" line it leads to."""
    seen = len(applied_times(console))
    t0 = time.time()
    api(port, "POST", "/api/v1/content/load", {"id": item_id})
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        stamps = applied_times(console)
        if len(stamps) > seen:
            return stamps[seen] - t0
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for the decoded picture")


def run(exe, picture, args, work):
    folder = tempfile.mkdtemp(prefix="picture-load-", dir=work)
    data = os.path.join(folder, "data")
    item_id = prepare_data(data, picture)
    xvfb, display = start_xvfb(folder, f"{WIDTH}x{HEIGHT}x24")
    port = free_port()
    env = dict(os.environ)
    env.update(DISPLAY=display, SDL_AUDIODRIVER="dummy", OSTREL_INSTANCE_LOCK_DIR=os.path.join(folder, "lock"),
               OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-picload-{os.getpid()}")
    console = os.path.join(folder, "console.txt")
    sockets = []
    with open(os.path.join(folder, "stdout.txt"), "wb") as out, open(console, "wb") as err:
        proc = subprocess.Popen([exe, "--data-dir", data, "--port", str(port)], cwd=folder, env=env, stdout=out,
                                stderr=err, stdin=subprocess.DEVNULL)
        try:
            wait_for("the projection window", lambda: log_has(console, "Projection window created in pill-only mode"),
                     60)
            wait_for("the API", lambda: log_has(console, f":{port}"), 30)
            idle = rss_mib(proc.pid)
            times = []
            rss = []
            for i in range(max(args.repeats, 6)):
                times.append(load_once(port, item_id, console))
                sockets.append(ws_send(port, json.dumps({"cmd": "play"})))
                time.sleep(args.settle)  # the fade ends and the old picture is let go
                rss.append(rss_mib(proc.pid))
            return idle, times, rss
        finally:
            for s in sockets:
                s.close()
            stop_runtime(port, proc, xvfb, folder, args.keep)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", required=True, help="the ostrel-runtime to measure")
    p.add_argument("--repeats", type=int, default=6, help="loads and decodes timed (at least 6 loads run)")
    p.add_argument("--settle", type=float, default=1.5, help="seconds after each load before memory is read")
    p.add_argument("--keep", action="store_true", help="keep the run folder")
    args = p.parse_args()
    for tool in ("Xvfb", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed")
    work = tempfile.mkdtemp(prefix="ostrel-picture-load-")
    try:
        picture = os.path.join(work, "pano.jpg")
        make_jpeg(picture)
        floor = turbojpeg_floor(picture, args.repeats)
        idle, times, rss = run(os.path.abspath(args.exe), picture, args, work)
        print(f"picture {PANO_W} x {PANO_H} JPEG, {os.path.getsize(picture) / 1e6:.1f} MB; load average "
              f"{os.getloadavg()[0]:.1f}")
        print(f"TurboJPEG one-thread decode (best of {args.repeats}): {floor * 1000:.0f} ms")
        print(f"picture load: POST /content/load until \"{APPLIED}\" best of {len(times)} {min(times) * 1000:.0f} ms "
              f"(all: {', '.join(f'{t * 1000:.0f}' for t in times)}) against the decode {floor * 1000:.0f} ms "
              f"ratio {min(times) / floor:.2f} (goal <= 1.15)")
        print(f"picture memory: {idle:.0f} MiB before, {rss[0]:.0f} MiB after the first load, {rss[5]:.0f} MiB after "
              f"the sixth (all: {', '.join(f'{m:.0f}' for m in rss)}) ratio {rss[5] / rss[0]:.2f} (goal <= 2.00)")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
