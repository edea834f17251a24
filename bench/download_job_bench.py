#!/usr/bin/env python3
"""A download job against doing its work by hand, and the API's answers while the job merges.

A 360 clip of about 200 MiB (noise, so that it does not compress; picture marked equirectangular,
with sound) is served by a local HTTP server on loopback. The running program (under an Xvfb of
its own, three-wall room) is asked through POST /api/v1/media/download to fetch it; the time from
the request to the job reading "complete" is set against the same work done by hand in the same
run: the same yt-dlp command line into a folder, ffprobe on each file, the same ffmpeg merge.
Meanwhile GET /api/v1/status is asked every 20 ms; its latency while the program's ffmpeg or
ffprobe runs (the merge) is set against its latency while idle. Goals: job / by hand <= 1.25,
status p99 during the merge / idle <= 3.

  python3 bench/download_job_bench.py --exe build/ci/ostrel-runtime [--rounds N]

With several rounds each by-hand run is followed by a job of the same address (after one
uncounted by-hand run and one uncounted job, so every counted job finds the item already there
and reuses it, after the same work), and the ratio is the median of the rounds' ratios, since one
run on a shared machine swings widely.

  --baseline-exe <other build's ostrel-runtime> runs a second program beside the first (its own
  X server and data folder; LD_LIBRARY_PATH set to the executable's folder, so that a copied
  build finds its own core library) and gives each round one job of each, every job right after
  a by-hand run of its own, the order of the two programs turning from round to round. Both
  programs are asked for their status at the same pace; only the first one's answers count.
"""
import argparse
import functools
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu import log_has, prepare_data, stop_runtime, wait_for  # noqa: E402
from xserver import free_port, start_xvfb  # noqa: E402

# The program's line: the Part's arguments, the progress lines, then the address.
PROGRESS = ("download:ostrel-progress %(progress.downloaded_bytes)s %(progress.total_bytes)s "
            "%(progress.total_bytes_estimate)s")


def call(port, method, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def make_clip(folder, size_bytes):
    mkv = os.path.join(folder, "tour360.mkv")
    mp4 = os.path.join(folder, "tour360.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=s=1920x960:r=30:d=600,noise=alls=60:allf=t",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=600",
                    "-c:v", "mpeg4", "-q:v", "2", "-c:a", "aac", "-fs", str(size_bytes), mkv], check=True)
    subprocess.run(["mkvpropedit", "-q", mkv, "--edit", "track:v1", "--set", "projection-type=1"], check=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", mkv, "-c", "copy",
                    "-strict", "unofficial", mp4], check=True)
    os.remove(mkv)
    return mp4


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except ConnectionError:
            pass  # a client that read only the head (yt-dlp's first look)


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def by_hand(url, folder):
    job = os.path.join(folder, "by-hand")
    os.makedirs(job)
    t0 = time.monotonic()
    subprocess.run(["yt-dlp", "--format", "bestvideo+bestaudio/best", "--output",
                    os.path.join(job, "%(id)s.%(ext)s"), "--no-playlist", "--merge-output-format", "mp4",
                    "--user-agent", "", "-k", "--newline", "--progress-template", PROGRESS, "--", url],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    files = [os.path.join(job, n) for n in os.listdir(job)]
    for f in files:
        subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "json", f],
                       check=True, capture_output=True)
    subprocess.run(["ffmpeg", "-y", "-i", files[0], "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                    "-strict", "unofficial", os.path.join(job, "merged_output.mp4")],
                   check=True, capture_output=True)
    took = time.monotonic() - t0
    shutil.rmtree(job)
    return took


def media_children(pid):
    """Whether the program runs ffmpeg or ffprobe right now (its merge and registration)."""
    kids = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids += f.read().split()
    except OSError:
        return False
    for kid in kids:
        try:
            with open(f"/proc/{kid}/comm") as f:
                if f.read().strip() in ("ffmpeg", "ffprobe"):
                    return True
        except OSError:
            pass
    return False


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")


class Program:
    """One running program with its own X server and data folder, fetching the clip by test name."""

    def __init__(self, exe, folder, clip_port, env_extra=None):
        self.folder = folder
        data = os.path.join(folder, "data")
        prepare_data(data, 60)
        settings_file = os.path.join(data, "config.json")
        with open(settings_file) as f:
            settings = json.load(f)
        settings["test_resolve_overrides"] = [f"media.test:{clip_port}:127.0.0.1"]
        with open(settings_file, "w") as f:
            json.dump(settings, f)
        self.xvfb, display = start_xvfb(folder, "5760x1080x24")
        self.port = free_port()
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", no_proxy="*", NO_PROXY="*",
                   OSTREL_INSTANCE_LOCK_DIR=os.path.join(folder, "lock"),
                   OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-download-{os.getpid()}-{os.path.basename(folder)}")
        env.update(env_extra or {})
        console = os.path.join(folder, "console.txt")
        with open(os.path.join(folder, "stdout.txt"), "wb") as out, open(console, "wb") as err:
            self.proc = subprocess.Popen([exe, "--data-dir", data, "--port", str(self.port)], cwd=folder,
                                         env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        wait_for("the API", lambda: log_has(console, f":{self.port}"), 60)
        wait_for("the runtime", lambda: log_has(console, "Runtime started"), 60)

    def job(self, url):
        """Seconds from the request to the job reading complete."""
        t0 = time.monotonic()
        job = call(self.port, "POST", "/api/v1/media/download", {"url": url})
        while True:
            state = call(self.port, "GET", f"/api/v1/media/jobs/{job['id']}")
            if state["status"] not in ("queued", "downloading"):
                break
            time.sleep(0.01)
        took = time.monotonic() - t0
        if state["status"] != "complete":
            raise RuntimeError(f"the job ended {state}")
        return took

    def stop(self, keep):
        stop_runtime(self.port, self.proc, self.xvfb, self.folder, keep)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default="build/ci/ostrel-runtime")
    parser.add_argument("--baseline-exe", help="another build's program, measured in the same rounds")
    parser.add_argument("--mib", type=int, default=200)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--rounds", type=int, default=1,
                        help="by-hand runs and jobs, in turn; the ratio is the median of the rounds")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    folder = tempfile.mkdtemp(prefix="download-bench-")
    clips = os.path.join(folder, "clips")
    os.makedirs(clips)
    clip = make_clip(clips, args.mib * 1024 * 1024)
    server = serve(clips)
    # By hand yt-dlp fetches the loopback address itself; the program refuses loopback
    # addresses, so its job names the same server by a test name resolved to it.
    clip_port = server.server_address[1]
    url = f"http://127.0.0.1:{clip_port}/{os.path.basename(clip)}"
    job_url = f"http://media.test:{clip_port}/{os.path.basename(clip)}"
    programs = {}
    try:
        programs["new"] = Program(args.exe, os.path.join(folder, "program"), clip_port)
        if args.baseline_exe:
            baseline = os.path.abspath(args.baseline_exe)
            programs["baseline"] = Program(baseline, os.path.join(folder, "baseline"), clip_port,
                                           {"LD_LIBRARY_PATH": os.path.dirname(baseline)})
        proc, port = programs["new"].proc, programs["new"].port
        samples = []  # (latency ms, during the merge)
        stop = threading.Event()

        def ask_status():
            # The baseline program is asked as often (its answers are not counted), so that
            # neither program's jobs carry more of this load than the other's.
            others = [p for name, p in programs.items() if name != "new"]
            while not stop.is_set():
                merging = media_children(proc.pid)
                t0 = time.monotonic()
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/status", timeout=10) as r:
                    r.read()
                samples.append(((time.monotonic() - t0) * 1000.0, merging and media_children(proc.pid)))
                for other in others:
                    media_children(other.proc.pid)
                    with urllib.request.urlopen(f"http://127.0.0.1:{other.port}/api/v1/status", timeout=10) as r:
                        r.read()
                time.sleep(0.02)

        figures = {name: {"hands": [], "jobs": [], "ratios": []} for name in programs}
        idle_count = 0
        asker = threading.Thread(target=ask_status)
        # One uncounted run of each first: the first yt-dlp start of a run is slower (nothing of
        # it is cached yet), and each program's first job adds the item that the later ones reuse.
        by_hand(url, folder)
        for program in programs.values():
            program.job(job_url)
        try:
            for round_index in range(args.rounds):
                order = list(programs)
                if round_index % 2:
                    order.reverse()
                for name in order:
                    hand = by_hand(url, folder)
                    if not asker.is_alive() and not stop.is_set():
                        asker.start()
                        time.sleep(3)
                        idle_count = len(samples)
                    took = programs[name].job(job_url)
                    f = figures[name]
                    f["hands"].append(hand)
                    f["jobs"].append(took)
                    f["ratios"].append(took / hand)
                    print(f"round {round_index + 1} {name}: job {took:.2f} s, by hand {hand:.2f} s, "
                          f"ratio {took / hand:.2f}")
        finally:
            stop.set()
            if asker.is_alive():
                asker.join()
        print(f"clip: {os.path.getsize(clip) / 2**20:.1f} MiB, {args.rounds} round(s)")
        if "baseline" in figures:
            b = figures["baseline"]
            print(f"baseline download job: {statistics.median(b['jobs']):.2f} s against "
                  f"{statistics.median(b['hands']):.2f} s by hand (medians of the rounds), "
                  f"its ratio {statistics.median(b['ratios']):.2f}")
        f = figures["new"]
        print(f"download job: {statistics.median(f['jobs']):.2f} s against {statistics.median(f['hands']):.2f} s "
              f"by hand (medians of the rounds) ratio {statistics.median(f['ratios']):.2f} (goal <= 1.25)")
        idle = [ms for ms, _ in samples[:idle_count]]
        merge = [ms for ms, m in samples[idle_count:] if m]
        print(f"status idle: median {statistics.median(idle):.2f} ms, p99 {p99(idle):.2f} ms ({len(idle)})")
        if merge:
            print(f"status during the merge: median {statistics.median(merge):.2f} ms, "
                  f"p99 {p99(merge):.2f} ms ({len(merge)}) against idle p99 {p99(idle):.2f} ms "
                  f"ratio {p99(merge) / p99(idle):.2f} (goal <= 3)")
        else:
            print("status during the merge: no sample fell inside the merge")
    finally:
        server.shutdown()
        for program in programs.values():
            program.stop(True)
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
