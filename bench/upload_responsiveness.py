#!/usr/bin/env python3
"""How the running program answers while a 1 GiB upload arrives and is ingested.

The program runs under an Xvfb of its own with the three-wall room and a still panorama shown
(as bench/idle_cpu.py sets them up). curl then uploads a 1 GiB equirectangular BMP (26754 x
13377, mostly zero bytes) to POST /api/v1/content/upload while this script asks GET
/api/v1/status every 20 ms. It prints the status answers' latency (median, 99th percentile,
largest) during the upload, the time of the upload itself, and the frame rate the status
reported before and while the ingest (hash, copy into media/) ran.

  python3 bench/upload_responsiveness.py --exe build/ci/ostrel-runtime
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu import api, log_has, prepare_data, stop_runtime, wait_for, ws_send  # noqa: E402
from xserver import free_port, start_xvfb  # noqa: E402


def write_bmp(path, width, height):
    stride = (width * 3 + 3) // 4 * 4
    pixels = stride * height
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + pixels, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, pixels, 2835, 2835, 0, 0))
        f.truncate(54 + pixels)


def status(port):
    t0 = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/status", timeout=10) as r:
        body = json.loads(r.read())
    return (time.monotonic() - t0) * 1000.0, body.get("fps", 0.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default="build/ci/ostrel-runtime")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)  # the program runs in its own working folder
    folder = tempfile.mkdtemp(prefix="upload-bench-")
    data = os.path.join(folder, "data")
    item_id = prepare_data(data, 60)
    upload = os.path.join(folder, "Pano.bmp")
    write_bmp(upload, 26754, 13377)
    xvfb, display = start_xvfb(folder, "5760x1080x24")
    port = free_port()
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy",
               OSTREL_INSTANCE_LOCK_DIR=os.path.join(folder, "lock"),
               OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-upload-{os.getpid()}")
    console = os.path.join(folder, "console.txt")
    ws = None
    with open(os.path.join(folder, "stdout.txt"), "wb") as out, open(console, "wb") as err:
        proc = subprocess.Popen([args.exe, "--data-dir", data, "--port", str(port)], cwd=folder, env=env,
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            wait_for("the API", lambda: log_has(console, f":{port}"), 60)
            wait_for("the projection window", lambda: log_has(console, "Projection window created"), 60)
            api(port, "POST", "/api/v1/content/load", {"id": item_id})
            wait_for("the picture", lambda: log_has(console, "Loaded equirect image"), 60)
            ws = ws_send(port, json.dumps({"cmd": "play"}))
            time.sleep(3)
            before_fps = [status(port)[1] for _ in range(5)]
            result = {}

            def run_upload():
                t0 = time.monotonic()
                done = subprocess.run(["curl", "-s", "-o", os.devnull, "-w", "%{http_code}", "-F",
                                       f"file=@{upload}", f"http://127.0.0.1:{port}/api/v1/content/upload"],
                                      capture_output=True, text=True, check=False)
                result["status"] = done.stdout
                result["seconds"] = time.monotonic() - t0

            uploader = threading.Thread(target=run_upload)
            uploader.start()
            latencies, fps = [], []
            while uploader.is_alive():
                ms, f = status(port)
                latencies.append(ms)
                fps.append(f)
                time.sleep(0.02)
            uploader.join()
            latencies.sort()
            print(f"upload: HTTP {result['status']} in {result['seconds']:.1f} s")
            print(f"GET /api/v1/status during the upload: {len(latencies)} answers, "
                  f"median {latencies[len(latencies) // 2]:.1f} ms, "
                  f"p99 {latencies[int(len(latencies) * 0.99)]:.1f} ms, max {latencies[-1]:.1f} ms")
            print(f"fps reported: before {sum(before_fps) / len(before_fps):.1f}, "
                  f"during lowest {min(fps):.1f}, mean {sum(fps) / len(fps):.1f}")
        finally:
            if ws:
                ws.close()
            stop_runtime(port, proc, xvfb, folder, args.keep)


if __name__ == "__main__":
    main()
