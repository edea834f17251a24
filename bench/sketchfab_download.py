#!/usr/bin/env python3
"""The Sketchfab archive download against curl fetching the same archive from the same fake.

A fake of the Sketchfab service on loopback (model detail, download links, a 60 MiB GLB archive
of random bytes) serves the running program (under an Xvfb of its own, three-wall room), which is
asked through POST /api/v1/sketchfab/download to check and download the model: the route reads
the detail and the links, streams the archive into temp/downloads, removes it and answers. The
time of that request is set against curl fetching the archive address from the same fake into a
file, round after round; each side's median of three is compared. Goal: route / curl <= 1.50.

  python3 bench/sketchfab_download.py --exe build/ci/ostrel-runtime [--rounds 3] [--keep]
"""
import argparse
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

HOST = "sketchfab.test"
UID = "benchmodel60"
ARCHIVE_BYTES = 60 * 1024 * 1024


def make_handler(archive, port):
    detail = json.dumps({"uid": UID, "name": "Bench model", "isDownloadable": True,
                         "license": {"label": "CC Attribution"}}).encode()
    links = json.dumps({"glb": {"url": f"http://{HOST}:{port}/archives/{UID}.glb",
                                "size": len(archive)}}).encode()
    routes = {f"/v3/models/{UID}": detail, f"/v3/models/{UID}/download": links,
              f"/archives/{UID}.glb": archive}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = routes.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            view = memoryview(body)
            for at in range(0, len(body), 1 << 20):
                self.wfile.write(view[at:at + (1 << 20)])

    return Handler


def by_curl(port, folder):
    target = os.path.join(folder, "curl.glb")
    t0 = time.monotonic()
    subprocess.run(["curl", "-s", "-f", "-o", target, "--resolve", f"{HOST}:{port}:127.0.0.1",
                    f"http://{HOST}:{port}/archives/{UID}.glb"], check=True)
    elapsed = time.monotonic() - t0
    if os.path.getsize(target) != ARCHIVE_BYTES:
        raise RuntimeError("curl fetched a short archive")
    os.remove(target)
    return elapsed


def by_route(port):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/sketchfab/download", method="POST",
                                 data=json.dumps({"uid": UID}).encode(),
                                 headers={"Content-Type": "application/json"})
    t0 = time.monotonic()
    with urllib.request.urlopen(req, timeout=120) as r:
        answer = json.loads(r.read())
    elapsed = time.monotonic() - t0
    if answer.get("uid") != UID:
        raise RuntimeError(f"unexpected answer {answer}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if shutil.which("curl") is None:
        sys.exit("curl is not installed")

    folder = tempfile.mkdtemp(prefix="sketchfab-bench-")
    fake_port = free_port()
    archive = os.urandom(ARCHIVE_BYTES)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", fake_port), make_handler(archive, fake_port))
    threading.Thread(target=server.serve_forever, daemon=True).start()

    data = os.path.join(folder, "data")
    prepare_data(data, 60)
    with open(os.path.join(data, "config.json")) as f:
        config = json.load(f)
    config.update({"sketchfab_api_url": f"http://{HOST}:{fake_port}/v3",
                   "sketchfab_api_token": "bench-token",
                   "test_resolve_overrides": [f"{HOST}:{fake_port}:127.0.0.1"]})
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(config, f)
    xvfb, display = start_xvfb(folder, "5760x1080x24")
    port = free_port()
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", no_proxy="*", NO_PROXY="*",
               OSTREL_INSTANCE_LOCK_DIR=os.path.join(folder, "lock"),
               OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-sketchfab-{os.getpid()}")
    console = os.path.join(folder, "console.txt")
    with open(os.path.join(folder, "stdout.txt"), "wb") as out, open(console, "wb") as err:
        proc = subprocess.Popen([args.exe, "--data-dir", data, "--port", str(port)], cwd=folder, env=env,
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        try:
            wait_for("the API", lambda: log_has(console, f":{port}"), 60)
            wait_for("the runtime", lambda: log_has(console, "Runtime started"), 60)
            curls, routes = [], []
            for _ in range(args.rounds):
                curls.append(by_curl(fake_port, folder))
                routes.append(by_route(port))
            left = os.listdir(os.path.join(data, "temp", "downloads"))
            if left:
                raise RuntimeError(f"the route left files behind: {left}")
            curl_median = statistics.median(curls)
            route_median = statistics.median(routes)
            print(f"curl:  {', '.join(f'{t * 1000:.0f} ms' for t in curls)} (median {curl_median * 1000:.0f} ms)")
            print(f"route: {', '.join(f'{t * 1000:.0f} ms' for t in routes)} (median {route_median * 1000:.0f} ms)")
            print(f"archive download: {route_median * 1000:.0f} ms against curl {curl_median * 1000:.0f} ms "
                  f"ratio {route_median / curl_median:.2f} (goal <= 1.50)")
        finally:
            stop_runtime(port, proc, xvfb, folder, args.keep)
            server.shutdown()


if __name__ == "__main__":
    main()
