#!/usr/bin/env python3
"""Start-then-stop stress run of ostrel-runtime.

Each run starts the program on a fresh data folder (a first start: no profile, so the
calibration wizard opens inline) under an Xvfb server of its own, waits until the control
server first answers on loopback (or, with --after-log, until a console line shows), waits a random 0..max-delay ms more and sends SIGTERM. The run
passes when the program exits 0 within the time-out and leaves a config.json that parses as a
JSON object. Runs go side by side (--jobs); the whole run is bounded (--budget).

A failed run keeps its folder (console, stdout, core file and, where gdb is installed, every
thread's stack from the core or from the hung process) and is named in the summary.

  python3 bench/shutdown_stress.py --exe build/ci/ostrel-runtime --runs 200 --jobs 6
  python3 bench/shutdown_stress.py --exe build/asan/ostrel-runtime --runs 50 --jobs 4 \\
      --env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  python3 bench/shutdown_stress.py --exe build/tsan/ostrel-runtime --runs 50 --jobs 4 \\
      --env TSAN_OPTIONS=halt_on_error=1:suppressions=$PWD/tools/tsan.supp

On a loaded machine the window takes seconds to come up, so a stop soon after the control
server's first answer lands before it; --after-log "Calibration wizard opened inline" stops
runs once the window and the wizard are up instead, and --target-fps 2 keeps the loop mostly
waiting for events rather than drawing.

With --activities the program has work in flight when the signal comes, as a room's first
start does: the tool bootstrap (PATH holds only a stand-in yt-dlp, so ffmpeg is fetched from a
loopback server that sends its archive slowly), a picture load (the library holds one large
picture, loaded through the API at the first answer) and the watch folder (a picture dropped in
it at the first answer is ingested after a short settle time).

  python3 bench/shutdown_stress.py --exe build/ci/ostrel-runtime --runs 200 --jobs 6 --activities

The last line is "N passed, N failed".
"""
import argparse
import concurrent.futures
import hashlib
import http.server
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import free_port, start_xvfb  # noqa: E402


def answers(port):
    """True once anything speaks HTTP on the port (any status counts)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/status", timeout=1) as r:
            r.read()
        return True
    except urllib.error.HTTPError:
        return True
    except (urllib.error.URLError, ConnectionError, socket.timeout, OSError):
        return False


def log_has(path, needle):
    with open(path, "rb") as f:
        return needle.encode() in f.read()


def stacks(args, target):
    """Every thread's stack, from a pid or a core file, when gdb is installed."""
    if not shutil.which("gdb"):
        return "(gdb not installed)"
    cmd = ["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "thread apply all bt"]
    cmd += ["-p", str(target)] if isinstance(target, int) else [args.exe, target]
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return "(gdb timed out)"


# ---- Activities in flight at the stop -------------------------------------------------------------

ARCHIVE = os.urandom(8 << 20)  # what the slow tool server sends as "ffmpeg.zip" (it never unpacks)
ARCHIVE_SHA256 = hashlib.sha256(ARCHIVE).hexdigest()


class SlowArchive(http.server.BaseHTTPRequestHandler):
    """Sends the archive at about 1 MB/s, so that a download is still running when the stop comes."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(ARCHIVE)))
        self.end_headers()
        try:
            for at in range(0, len(ARCHIVE), 64 << 10):
                self.wfile.write(ARCHIVE[at:at + (64 << 10)])
                time.sleep(0.06)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *_):
        pass


def start_archive_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowArchive)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_picture(folder):
    """A large equirectangular JPEG (made by ffmpeg when installed), else a BMP written here."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        path = os.path.join(folder, "picture.jpg")
        done = subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=4096x2048:d=1", "-frames:v", "1", "-q:v", "3", path],
                              stdin=subprocess.DEVNULL, timeout=120)
        if done.returncode == 0:
            return path
    path = os.path.join(folder, "picture.bmp")
    w, h = 2048, 1024
    row = bytes((x * 255 // w) for x in range(w) for _ in range(3))
    with open(path, "wb") as f:
        size = 54 + len(row) * h
        f.write(b"BM" + size.to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little"))
        f.write((40).to_bytes(4, "little") + w.to_bytes(4, "little") + h.to_bytes(4, "little"))
        f.write((1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24))
        for _ in range(h):
            f.write(row)
    return path


def prepare_activities(args, folder, data, settings):
    """The settings, library, PATH and watch folder of one run; returns (env changes, item id)."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    fake = os.path.join(bin_dir, "yt-dlp")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\necho 2024.01.01\n")
    os.chmod(fake, 0o755)
    watch = os.path.join(folder, "watch")
    os.makedirs(watch)
    settings.update(ffmpeg_download_url=f"http://127.0.0.1:{args.archive_port}/ffmpeg.zip",
                    ffmpeg_download_sha256=ARCHIVE_SHA256, media_watch_directory=watch,
                    media_watch_debounce_seconds=0.1)
    item = str(uuid.uuid4())
    library = {"items": [{"id": item, "type": "panoramic_image", "title": "Stress picture",
                          "local_path": args.picture, "added_at": "2024-05-01T10:00:00Z"}]}
    with open(os.path.join(data, "library.json"), "w") as f:
        json.dump(library, f)
    return {"PATH": bin_dir}, item


def start_activities(args, folder, port, item):
    """At the first answer: the picture load through the API and a picture dropped in the watch folder."""
    shutil.copy(args.picture, os.path.join(folder, "watch", "dropped" + os.path.splitext(args.picture)[1]))
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/content/load", method="POST",
                                     data=json.dumps({"id": item}).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=5) as r:
            r.read()
    except (urllib.error.URLError, ConnectionError, socket.timeout, OSError):
        pass  # a refusal (the program may already be stopping) changes nothing for the run


def wait_recording_slow_shutdown(args, proc, folder, console):
    """Until the program exits: once "Shutting down..." shows and the program is still there
    --stacks-after-shutdown seconds later, every thread's stack goes to slow-shutdown.txt (once),
    before the program's own shutdown watchdog ends it."""
    deadline = time.monotonic() + args.exit_timeout
    shutting_since = None
    while proc.poll() is None and time.monotonic() < deadline:
        if shutting_since is None and log_has(console, "Shutting down..."):
            shutting_since = time.monotonic()
        if shutting_since is not None and time.monotonic() - shutting_since >= args.stacks_after_shutdown:
            with open(os.path.join(folder, "slow-shutdown.txt"), "w") as f:
                f.write(stacks(args, proc.pid))
            return
        time.sleep(0.05)


def one_run(args, index, stop_all):
    if stop_all.is_set():
        return index, None, "skipped"
    folder = tempfile.mkdtemp(prefix=f"ostrel-stress-{index:03d}-", dir=args.work)
    data = os.path.join(folder, "data")
    settings = {}
    if args.target_fps is not None:
        settings["target_fps"] = args.target_fps
    activity_env, item = {}, None
    if args.activities:
        os.makedirs(data)
        activity_env, item = prepare_activities(args, folder, data, settings)
    if settings:
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(settings, f)
    xvfb, display = start_xvfb(folder)
    verdict = None
    try:
        port = free_port()
        env = dict(os.environ)
        # A single-instance guard of the run's own, so that runs side by side never meet in it.
        env.update(DISPLAY=display, SDL_AUDIODRIVER="dummy", OSTREL_INSTANCE_LOCK_DIR=os.path.join(folder, "lock"),
                   OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-stress-{os.getpid()}-{index}")
        env.update(activity_env)
        env.update(kv.split("=", 1) for kv in args.env)
        with open(os.path.join(folder, "stdout.txt"), "wb") as out, \
             open(os.path.join(folder, "console.txt"), "wb") as err:
            proc = subprocess.Popen(
                [args.exe, "--data-dir", data, "--port", str(port)], cwd=folder, env=env, stdout=out, stderr=err,
                stdin=subprocess.DEVNULL,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,) * 2))
            deadline = time.monotonic() + args.start_timeout
            console = os.path.join(folder, "console.txt")
            ready = (lambda: answers(port)) if args.after_log is None else (lambda: log_has(console, args.after_log))
            while not ready():
                if proc.poll() is not None:
                    verdict = f"exited {proc.returncode} before it was ready"
                    break
                if time.monotonic() > deadline:
                    verdict = "not ready in time"
                    break
                time.sleep(0.01)
            delay_ms = random.uniform(0, args.max_delay_ms)
            if verdict is None and args.activities:
                start_activities(args, folder, port, item)
            if verdict is None:
                time.sleep(delay_ms / 1000)
                proc.send_signal(signal.SIGTERM)
            try:
                if args.stacks_after_shutdown is not None and verdict is None:
                    wait_recording_slow_shutdown(args, proc, folder, console)
                rc = proc.wait(timeout=args.exit_timeout)
            except subprocess.TimeoutExpired:
                with open(os.path.join(folder, "stacks.txt"), "w") as f:
                    f.write(stacks(args, proc.pid))
                proc.kill()
                proc.wait()
                verdict = verdict or f"still running {args.exit_timeout} s after SIGTERM"
                rc = None
            if verdict is None and rc != 0:
                verdict = f"exit {rc}" if rc > 0 else f"killed by signal {-rc}"
                cores = [n for n in os.listdir(folder) if n.startswith("core")]
                if cores:
                    with open(os.path.join(folder, "stacks.txt"), "w") as f:
                        f.write(stacks(args, os.path.join(folder, cores[0])))
            if verdict is None:
                try:
                    with open(os.path.join(data, "config.json"), "rb") as f:
                        if not isinstance(json.load(f), dict):
                            verdict = "config.json is not a JSON object"
                except (OSError, ValueError) as e:
                    verdict = f"config.json unreadable: {e}"
            verdict_text = verdict or "ok"
            mark = "the first answer" if args.after_log is None else repr(args.after_log)
            return index, verdict, f"{verdict_text} (SIGTERM {delay_ms:.0f} ms after {mark})"
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(timeout=10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
        if verdict is None and not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
        elif verdict is not None:
            print(f"  run {index}: kept {folder}", file=sys.stderr)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exe", required=True)
    p.add_argument("--runs", type=int, default=200)
    p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 2))
    p.add_argument("--max-delay-ms", type=float, default=500)
    p.add_argument("--after-log", default=None,
                   help="start the delay when the console holds this text, not at the control server's first answer")
    p.add_argument("--target-fps", type=int, default=None,
                   help="start with a settings file holding only this frame rate (a low one keeps the loop waiting)")
    p.add_argument("--start-timeout", type=float, default=60, help="seconds until the program is ready")
    p.add_argument("--exit-timeout", type=float, default=30, help="seconds from SIGTERM to the exit")
    p.add_argument("--budget", type=float, default=1800, help="seconds for the whole run; no run starts after")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program (repeatable)")
    p.add_argument("--work", default=None, help="folder for the runs' folders (default: the temporary folder)")
    p.add_argument("--keep", action="store_true", help="keep the folders of passed runs too")
    p.add_argument("--activities", action="store_true",
                   help="stop with the tool bootstrap, a picture load and the watch folder in flight")
    p.add_argument("--stop-on-failure", action="store_true")
    p.add_argument("--stacks-after-shutdown", type=float, default=None, metavar="S",
                   help="record every thread's stack when the program is still shutting down S s after "
                        "\"Shutting down...\" (slow-shutdown.txt in the run's folder)")
    args = p.parse_args()
    args.exe = os.path.abspath(args.exe)
    if not os.access(args.exe, os.X_OK):
        sys.exit(f"not an executable: {args.exe}")
    if not shutil.which("Xvfb"):
        sys.exit("Xvfb is not installed")

    if args.activities:
        args.archive_server = start_archive_server()
        args.archive_port = args.archive_server.server_address[1]
        args.picture = make_picture(tempfile.mkdtemp(prefix="ostrel-stress-picture-", dir=args.work))

    stop_all = threading.Event()
    threading.Timer(args.budget, stop_all.set).start()
    started = time.monotonic()
    passed = failed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(one_run, args, i, stop_all) for i in range(args.runs)]
        for fut in concurrent.futures.as_completed(futures):
            try:
                index, verdict, text = fut.result()
            except Exception as e:  # a run that could not even be set up counts as failed
                failed += 1
                print(f"run ?: set-up failed: {e}", flush=True)
                continue
            if text == "skipped":
                skipped += 1
                continue
            if verdict is None:
                passed += 1
            else:
                failed += 1
                if args.stop_on_failure:
                    stop_all.set()
            print(f"run {index}: {text}", flush=True)
    for t in threading.enumerate():
        if isinstance(t, threading.Timer):
            t.cancel()
    print(f"{args.runs} runs in {time.monotonic() - started:.0f} s with {args.jobs} at a time")
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    sys.exit(0 if failed == 0 and skipped == 0 else 1)


if __name__ == "__main__":
    main()
