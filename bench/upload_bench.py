#!/usr/bin/env python3
"""A 1 GiB content upload against curl sending the same form into a plain loopback sink.

The program runs under an Xvfb of its own with the three-wall room and a still panorama shown
(as bench/upload_responsiveness.py sets them up). The uploaded file is a real two-second
equirectangular clip padded with an MP4 "free" box to 1 GiB, so the ingest after the body
(probe, one read to hash and copy into media/, a thumbnail) is the ordinary one of a video.
curl posts it with -F to POST /api/v1/content/upload while GET /api/v1/status is asked every
20 ms; the same curl line also posts it to a loopback sink that reads the body away and
answers 201. Quiet status latency is measured first, over the same number of seconds.

Several programs can be measured in one run (old and new code), in interleaved rounds; the
figures printed are the medians over the rounds:

  python3 bench/upload_bench.py --exe old=/work/old/build/ci/ostrel-runtime \\
      --exe new=build/ci/ostrel-runtime --rounds 3
"""
import argparse
import json
import os
import shutil
import socket
import statistics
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

GIB = 1 << 30


def write_clip(path, size):
    """A short 2:1 clip whose video stream is tagged as equirectangular, padded to `size` bytes with a free box."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1024x512:rate=30",
                    "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-metadata:s:v:0", "handler_name=equirectangular 360", "-movflags", "+faststart", path],
                   check=True)
    pad = size - os.path.getsize(path)
    with open(path, "ab") as f:
        f.write(struct.pack(">I4s", pad, b"free"))
    with open(path, "r+b") as f:
        f.truncate(size)


class Sink:
    """An HTTP/1.1 server that reads each request's body away and answers 201."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    head += conn.recv(65536)
                head, rest = head.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                    if name.strip().lower() == b"expect":
                        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                left = length - len(rest)
                buf = bytearray(1 << 20)
                while left > 0:
                    n = conn.recv_into(buf, min(len(buf), left))
                    if n == 0:
                        break
                    left -= n
                conn.sendall(b"HTTP/1.1 201 Created\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}")


def curl_upload(url, path, answer=os.devnull):
    """(HTTP status, seconds to the answer, seconds until curl had sent the whole body)."""
    t0 = time.monotonic()
    wall0 = time.time()
    done = subprocess.run(["curl", "-sv", "--trace-time", "-o", answer, "-w", "%{http_code}", "-F",
                           f"file=@{path}", "-F", 'metadata={"override_aspect_check":true}', url],
                          capture_output=True, text=True, check=False)
    seconds = time.monotonic() - t0
    sent = seconds
    for line in done.stderr.splitlines():
        if "completely uploaded" in line:
            hms = line.split()[0]
            h, m, sec = hms.split(":")
            # --trace-time prints the local time of day: count from the local midnight.
            local = time.localtime(wall0)
            day = wall0 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + wall0 % 1)
            at = day + int(h) * 3600 + int(m) * 60 + float(sec)
            sent = (at - wall0) % 86400
    return done.stdout, seconds, sent


def status_ms(port):
    t0 = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/status", timeout=30) as r:
        r.read()
    return (time.monotonic() - t0) * 1000.0


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


class StillRuntime:
    """The program under an Xvfb of its own with the three-wall room, a still panorama loaded and
    played; a context manager that shuts both down at its end (the folder is kept)."""

    def __init__(self, exe, folder):
        self.exe, self.folder = exe, folder

    def __enter__(self):
        data = os.path.join(self.folder, "data")
        item_id = prepare_data(data, 60)
        self.xvfb, display = start_xvfb(self.folder, "5760x1080x24")
        self.port = free_port()
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy",
                   OSTREL_INSTANCE_LOCK_DIR=os.path.join(self.folder, "lock"),
                   OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-upload-{os.getpid()}")
        self.console = os.path.join(self.folder, "console.txt")
        self.ws = None
        with open(os.path.join(self.folder, "stdout.txt"), "wb") as out, open(self.console, "wb") as err:
            self.proc = subprocess.Popen([self.exe, "--data-dir", data, "--port", str(self.port)],
                                         cwd=self.folder, env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL)
        try:
            wait_for("the API", lambda: log_has(self.console, f":{self.port}"), 60)
            wait_for("the projection window", lambda: log_has(self.console, "Projection window created"), 60)
            api(self.port, "POST", "/api/v1/content/load", {"id": item_id})
            wait_for("the picture", lambda: log_has(self.console, "Loaded equirect image"), 60)
            self.ws = ws_send(self.port, json.dumps({"cmd": "play"}))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.ws:
            self.ws.close()
        stop_runtime(self.port, self.proc, self.xvfb, self.folder, True)


def run_program(exe, clip, folder):
    """One upload into a fresh runtime: (seconds, seconds until sent, status p99 quiet ms, during ms)."""
    answer = os.path.join(folder, "answer.txt")
    with StillRuntime(exe, folder) as rt:
        time.sleep(2)
        quiet = []
        t_end = time.monotonic() + 4
        while time.monotonic() < t_end:
            quiet.append(status_ms(rt.port))
            time.sleep(0.02)
        result = {}

        def upload():
            result["status"], result["seconds"], result["sent"] = curl_upload(
                f"http://127.0.0.1:{rt.port}/api/v1/content/upload", clip, answer)

        uploader = threading.Thread(target=upload)
        uploader.start()
        during = []
        while uploader.is_alive():
            during.append(status_ms(rt.port))
            time.sleep(0.02)
        uploader.join()
        if result["status"] != "201":
            with open(answer, errors="replace") as f:
                raise RuntimeError(f"upload answered HTTP {result['status']}: {f.read()[:500]}")
        return result["seconds"], result["sent"], p99(quiet), p99(during)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", action="append", default=[], help="name=path, repeatable")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    programs = [(e.split("=", 1) if "=" in e else ("runtime", e)) for e in args.exe or ["build/ci/ostrel-runtime"]]
    programs = [(name, os.path.abspath(path)) for name, path in programs]
    folder = tempfile.mkdtemp(prefix="upload-bench-")
    clip = os.path.join(folder, "Clip.mp4")
    write_clip(clip, GIB)
    sink = Sink()
    figures = {name: [] for name, _ in programs}
    sinks = []
    try:
        for r in range(args.rounds):
            status, seconds, _ = curl_upload(f"http://127.0.0.1:{sink.port}/sink", clip)
            sinks.append(seconds)
            print(f"round {r + 1}: sink {seconds:.2f} s (HTTP {status})", flush=True)
            for name, exe in programs:
                run_dir = os.path.join(folder, f"{name}-{r}")
                os.makedirs(run_dir)
                seconds, sent, quiet, during = run_program(exe, clip, run_dir)
                figures[name].append((seconds, quiet, during, sent))
                print(f"round {r + 1}: {name} {seconds:.2f} s (body sent after {sent:.2f} s), status p99 "
                      f"quiet {quiet:.1f} ms, during {during:.1f} ms", flush=True)
                shutil.rmtree(run_dir, ignore_errors=True)
        sink_s = statistics.median(sinks)
        load = os.getloadavg()[0]
        for name, runs in figures.items():
            up = statistics.median(r[0] for r in runs)
            quiet = statistics.median(r[1] for r in runs)
            during = statistics.median(r[2] for r in runs)
            sent = statistics.median(r[3] for r in runs)
            print(f"{name} (load {load:.1f}):")
            print(f"upload 1 GiB: {up:.2f} s against a loopback sink {sink_s:.2f} s: ratio {up / sink_s:.2f} "
                  f"(goal <= 2.0)")
            print(f"upload 1 GiB body received: {sent:.2f} s against a loopback sink {sink_s:.2f} s: "
                  f"ratio {sent / sink_s:.2f}")
            print(f"upload 1 GiB after the body (writes, probe, thumbnail, library): "
                  f"{statistics.median(r[0] - r[3] for r in runs):.2f} s")
            print(f"status p99 during the upload: {during:.1f} ms against quiet {quiet:.1f} ms: "
                  f"ratio {during / quiet:.2f} (goal <= 3)")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
