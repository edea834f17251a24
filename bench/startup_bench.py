#!/usr/bin/env python3
"""Start-up to the first status answer, against an exec of /bin/true.

Each run starts the program on a fresh copy of a prepared data folder (three-wall room, one
picture in the library, started once before so that it holds what a first start adds, as a
room's computer has it at every later start) under an Xvfb of the benchmark's own, and asks
GET /api/v1/status as
soon as its port takes a connection; the time from the spawn to the whole answer is set against
spawning and reaping /bin/true from the same script. Goal: start-up / exec <= 10.

  python3 bench/startup_bench.py --exe build/ci/ostrel-runtime [--exe old=/path/to/older] [--runs N]

With several programs the runs go in turn (old, new, old, new ...), so that a busy spell of a
shared machine falls on all of them alike; each prints the median of its runs and its ratio.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu import prepare_data  # noqa: E402
from xserver import free_port, start_xvfb  # noqa: E402

REQUEST = b"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def exec_true():
    t0 = time.monotonic()
    subprocess.run(["/bin/true"], check=True)
    return time.monotonic() - t0


def first_answer(port, proc, limit):
    """The whole answer to the first status request the program takes, or None when it ended."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
                s.sendall(REQUEST)
                chunks = []
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
                return b"".join(chunks)
        except (ConnectionRefusedError, ConnectionResetError):
            time.sleep(0.0005)
    return None


def one_start(exe, template, folder, display, index, in_place=False):
    run = os.path.join(folder, f"run-{index}")
    data = template if in_place else os.path.join(run, "data")
    os.makedirs(run, exist_ok=True)
    if not in_place:
        shutil.copytree(template, data)
    port = free_port()
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", no_proxy="*", NO_PROXY="*",
               OSTREL_TEST_UPDATE_MANIFEST_URL="http://127.0.0.1:9/manifest.json",
               OSTREL_INSTANCE_LOCK_DIR=os.path.join(run, "lock"),
               OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-startup-{os.getpid()}-{index}")
    with open(os.path.join(run, "console.txt"), "wb") as err:
        t0 = time.monotonic()
        proc = subprocess.Popen([exe, "--data-dir", data, "--port", str(port)], cwd=run, env=env,
                                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        answer = first_answer(port, proc, 60)
        took = time.monotonic() - t0
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if answer is None or not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"{exe}: no status answer (see {run}/console.txt)")
    shutil.rmtree(run, ignore_errors=True)
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", action="append", help="[name=]path; repeat to compare builds")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    programs = []
    for entry in args.exe or ["build/ci/ostrel-runtime"]:
        name, _, path = entry.rpartition("=")
        programs.append((name or "now", os.path.abspath(path)))
    folder = tempfile.mkdtemp(prefix="startup-bench-")
    template = os.path.join(folder, "template")
    prepare_data(template, 60)
    xvfb, display = start_xvfb(folder, "5760x1080x24")
    starts = {name: [] for name, _ in programs}
    execs = []
    try:
        one_start(programs[0][1], template, folder, display, "first", in_place=True)
        for _ in range(2):  # warm the page cache for every program
            for name, exe in programs:
                one_start(exe, template, folder, display, f"warm-{name}")
        for index in range(args.runs):
            for name, exe in programs:
                execs.append(exec_true())
                starts[name].append(one_start(exe, template, folder, display, f"{index}-{name}"))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)
    true_ms = statistics.median(execs) * 1000.0
    for name, _ in programs:
        ms = statistics.median(starts[name]) * 1000.0
        print(f"start-up {name}: first status answer {ms:.1f} ms against exec of /bin/true {true_ms:.2f} ms "
              f"({args.runs} runs, medians) ratio {ms / true_ms:.1f} (goal <= 10)")


if __name__ == "__main__":
    main()
