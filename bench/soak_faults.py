"""The faults of outside programs and of the machine, each against a program of its own.

Each case starts the real program (private Xvfb, its own data folder, tools found on a PATH whose
first folder holds the case's stand-ins), brings about one fault and checks what an operator must
see: a clear error in the answer or the status, the program still answering, nothing stored lost,
no child process or partial file left behind. `run_faults` prints one line per case,
"fault <name>: ok" or "fault <name>: FAILS (<why>)", and returns the names of those that failed.
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from soak import Api, Tally, children_of, make_clip, make_cube_gltf, wait_for  # noqa: F401
from xserver import free_port, start_xvfb

HERE = os.path.dirname(os.path.abspath(__file__))


class CaseFailed(Exception):
    pass


def check(condition, why):
    if not condition:
        raise CaseFailed(why)


def write_shim(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def link_tool(folder, name):
    real = shutil.which(name, path="/usr/local/bin:/usr/bin:/bin")
    if real:
        os.symlink(real, os.path.join(folder, name))
    return real


class Program:
    """One start of the program for one case."""

    def __init__(self, work, exe, name, config=None, data_dir=None, shims=None, screen="5760x1080x24"):
        self.folder = tempfile.mkdtemp(prefix=f"fault-{name}-", dir=work)
        self.data = data_dir or os.path.join(self.folder, "data")
        self.tmp = os.path.join(self.folder, "tmp")
        self.bin = os.path.join(self.folder, "bin")
        for d in (self.data, self.tmp, self.bin):
            os.makedirs(d, exist_ok=True)
        for tool in ("ffmpeg", "ffprobe", "yt-dlp", "blender"):
            if tool in (shims or {}):
                write_shim(self.bin, tool, shims[tool])
            else:
                link_tool(self.bin, tool)
        os.makedirs(os.path.join(self.data, "profiles"), exist_ok=True)
        with open(os.path.join(HERE, "data", "three_wall_room.json")) as f:
            room = json.load(f)
        with open(os.path.join(self.data, "profiles", room["id"] + ".json"), "w") as f:
            json.dump(room, f, indent=2)
        cfg = {"last_profile_id": room["id"], "rest_bind_address": "::1"}
        cfg.update(config or {})
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump(cfg, f)
        self.xvfb, display = start_xvfb(self.folder, screen)
        self.port = free_port()
        env = dict(os.environ)
        env.update(DISPLAY=display, SDL_AUDIODRIVER="dummy", TMPDIR=self.tmp,
                   PATH=self.bin + ":/usr/bin:/bin",
                   OSTREL_INSTANCE_LOCK_DIR=os.path.join(self.folder, "lock"),
                   OSTREL_INSTANCE_NAME=f"OstrelVuriduzevIrezeza-fault-{os.getpid()}-{name}")
        self.env = env
        self.console = os.path.join(self.folder, "console.txt")
        self.out = open(os.path.join(self.folder, "stdout.txt"), "wb")
        self.err = open(self.console, "wb")
        self.proc = subprocess.Popen([exe, "--data-dir", self.data, "--port", str(self.port)], cwd=self.folder,
                                     env=env, stdout=self.out, stderr=self.err, stdin=subprocess.DEVNULL)
        self.tally = Tally()
        self.api = Api(self.port, self.tally)
        wait_for("the API", lambda: self.api.call("GET", "/api/v1/status", expect=None, quiet=True)[0] == 200, 60)
        with open(os.path.join(self.data, "config.json")) as f:
            self.api.key = json.load(f)["api_key"]

    def log(self):
        with open(self.console, errors="replace") as f:
            return f.read()

    def answering(self, limit=2.0):
        """The status answers within `limit` seconds."""
        started = time.monotonic()
        status, _ = self.api.call("GET", "/api/v1/status", expect=None, quiet=True, timeout=limit)
        return status == 200 and time.monotonic() - started <= limit

    def library(self):
        _, value = self.api.call("GET", "/api/v1/content")
        items = value.get("items", value) if isinstance(value, dict) else value
        return sorted(i["id"] for i in items) if isinstance(items, list) else None

    def upload(self, path, name=None, expect_ok=True):
        status, value = self.api.multipart("/api/v1/content/upload", path, name or os.path.basename(path))
        if expect_ok:
            check(status in (200, 201) and isinstance(value, dict), f"upload failed: {status} {value}")
        return status, value

    def playback(self):
        return self.api.call("GET", "/api/v1/playback/state")[1] or {}

    def load(self, item_id, timeout=10):
        """Loads a library item and waits until the loop has made it the current content: the load
        route answers before the loop has taken the command, and a Play sent before that finds
        nothing loaded."""
        status, _ = self.api.call("POST", "/api/v1/content/load", {"id": item_id}, expect=None, timeout=timeout)
        if status == 200:
            wait_for("the item to be loaded",
                     lambda: (self.api.call("GET", "/api/v1/status")[1] or {}).get("current_content_id") == item_id,
                     timeout)
        return status

    def close(self, keep=False):
        if self.proc.poll() is None:
            self.api.call("POST", "/api/v1/shutdown", expect=None, quiet=True, timeout=10)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait()
        self.out.close()
        self.err.close()
        if not keep:
            shutil.rmtree(self.folder, ignore_errors=True)


def descendants_named(pid, name):
    out = []
    for child in children_of(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == name:
                    out.append(child)
        except OSError:
            pass
    return out


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)


def text_of(value):
    return json.dumps(value) if not isinstance(value, str) else value


# ---- The cases ---------------------------------------------------------------------------------

def case_decoder_killed(ctx):
    """The decoding ffmpeg is killed mid-play: the status says so and the next Play works."""
    p = ctx.program("decoder_killed")
    _, item = p.upload(ctx.clip)
    p.load(item["id"])
    p.api.call("POST", "/api/v1/play", {})
    wait_for("playing", lambda: p.playback().get("state") == "playing" and
             (p.playback().get("position_seconds") or 0) > 1.0, 30)
    decoders = descendants_named(p.proc.pid, "ffmpeg")
    check(decoders, "no ffmpeg decoder among the program's children")
    for pid in decoders:
        os.kill(pid, signal.SIGKILL)
    try:
        wait_for("the status to leave playing", lambda: p.playback().get("state") != "playing", 15)
    except RuntimeError:
        raise CaseFailed(f"still playing after its decoder was killed: {p.playback()}")
    after = p.playback()
    check(after.get("state") in ("error", "stopped", "ended"), f"state after the kill: {after}")
    said = text_of(after) + text_of(p.api.call("GET", "/api/v1/status")[1])
    check(after.get("state") != "error" or any(k in said.lower() for k in ("decod", "ffmpeg", "ended", "video")),
          f"the error does not say what failed: {after}")
    p.api.call("POST", "/api/v1/play", {})
    try:
        wait_for("playing again", lambda: p.playback().get("state") == "playing" and
                 (p.playback().get("position_seconds") or 0) > 0.5, 30)
    except RuntimeError:
        raise CaseFailed(f"Play after the kill did not play: {p.playback()}")
    check(p.answering(), "the program stopped answering")
    return p


def case_ytdlp_hangs(ctx):
    """yt-dlp never returns: the job can be cancelled at once, and no yt-dlp is left behind."""
    p = ctx.program("ytdlp_hangs", shims={"yt-dlp": "exec sleep 100000"})
    status, job = p.api.call("POST", "/api/v1/media/download", {"url": "http://media.example/clip.mp4"},
                             expect=(200, 201, 202, 400))
    if status == 400:
        return p  # refused before yt-dlp runs: nothing can hang
    wait_for("yt-dlp to start", lambda: descendants_named(p.proc.pid, "sleep"), 20)
    check(p.answering(), "the program stopped answering while yt-dlp hung")
    p.api.call("DELETE", f"/api/v1/media/jobs/{job['id']}")
    try:
        wait_for("the hung yt-dlp to be ended", lambda: not descendants_named(p.proc.pid, "sleep"), 10)
    except RuntimeError:
        raise CaseFailed("the hung yt-dlp was not ended after the job was cancelled")
    _, state = p.api.call("GET", f"/api/v1/media/jobs/{job['id']}")
    check(state.get("status") == "cancelled", f"job after the cancel: {state}")
    status, found = p.api.call("GET", "/api/v1/youtube/search?q=alps", expect=None, timeout=120)
    check(status is not None and status != 200 or not (found or {}).get("results"),
          f"a search with a hung yt-dlp answered {status} {found}")
    check(status is None or status < 500 or "yt-dlp" in text_of(found).lower() or "search" in text_of(found).lower(),
          f"the search failure does not say what failed: {status} {found}")
    check(p.answering(), "the program stopped answering after the hung search")
    return p


def case_ytdlp_garbage(ctx):
    """yt-dlp prints garbage and leaves no file: the job fails with a clear message."""
    p = ctx.program("ytdlp_garbage", shims={"yt-dlp": "head -c 4096 /dev/urandom | base64; exit 0"})
    before = p.library()
    status, job = p.api.call("POST", "/api/v1/media/download", {"url": "http://media.example/clip.mp4"},
                             expect=(200, 201, 202, 400))
    check(status in (200, 201, 202) or (status == 400 and isinstance(job, dict)), f"download answered {status} {job}")
    if status in (200, 201, 202):
        wait_for("the job to end", lambda: p.api.call("GET", f"/api/v1/media/jobs/{job['id']}")[1]["status"]
                 in ("failed", "complete", "cancelled"), 120)
        _, state = p.api.call("GET", f"/api/v1/media/jobs/{job['id']}")
        check(state["status"] == "failed", f"a download that made no file ended {state['status']}")
        check(state.get("error_message"), "the failed job has no message")
    _, found = p.api.call("GET", "/api/v1/youtube/search?q=alps", expect=None, timeout=120)
    check(p.answering(), "the program stopped answering")
    check(p.library() == before, "the library changed")
    return p


def case_ffprobe_missing(ctx):
    """ffprobe is removed while the program runs: an upload of a clip is refused clearly, nothing kept."""
    p = ctx.program("ffprobe_missing")
    before = p.library()
    os.unlink(os.path.join(p.bin, "ffprobe"))
    status, value = p.upload(ctx.clip, expect_ok=False)
    check(status is not None and status >= 400, f"an upload with no ffprobe answered {status}")
    check("ffprobe" in text_of(value).lower() or "probe" in text_of(value).lower(),
          f"the refusal does not name the missing tool: {value}")
    check(p.library() == before, "the library changed")
    check(p.folder not in text_of(value), f"the refusal shows a path of this machine: {value}")
    left = files_under(os.path.join(p.data, "media"))
    check(not left, f"files left in the media folder: {left}")
    check(p.answering(), "the program stopped answering")
    return p


class Tmpfs:
    """A small tmpfs for a data folder that fills up."""

    def __init__(self, folder, mib):
        self.path = os.path.join(folder, "small")
        os.makedirs(self.path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m,mode=0700", "tmpfs", self.path],
                           capture_output=True, text=True)
        self.ok = r.returncode == 0
        self.error = r.stderr.strip()

    def close(self):
        if self.ok:
            subprocess.run(["umount", "-l", self.path], check=False)


def small_disk(ctx, name):
    """A data folder on a 40 MiB tmpfs that the case's cleanup unmounts; None (the case skipped) where
    no tmpfs can be mounted."""
    fs = Tmpfs(ctx.work, 40)
    if not fs.ok:
        ctx.skip(name, f"cannot mount a tmpfs: {fs.error}")
        return None
    ctx.cleanups.append(fs.close)
    return os.path.join(fs.path, "data")


def case_disk_full_upload(ctx):
    """The disk fills during an upload: a failure answer, the partial file removed, the library unchanged."""
    data = small_disk(ctx, "disk_full_upload")
    if data is None:
        return None
    p = ctx.program("disk_full_upload", data_dir=data)
    p.upload(ctx.clip)
    before = p.library()
    ctx.media_files = files_under(os.path.join(p.data, "media"))
    status, value = p.upload(ctx.big_clip, expect_ok=False)
    # A full disk is DISK_FULL, which the API answers with 500.
    check(status is not None and 400 <= status < 600, f"an upload into a full disk answered {status} {value}")
    check(status != 500 or "DISK_FULL" in text_of(value), f"a 500 that is not DISK_FULL: {value}")
    check(p.library() == before, "the library changed")
    before_files = ctx.media_files
    left = [f for f in files_under(os.path.join(p.data, "media")) if f not in before_files]
    check(not left, f"partial files left in the media folder: {left}")
    check(p.answering(), "the program stopped answering")
    with open(os.path.join(p.data, "library.json")) as f:
        json.load(f)
    return p


def case_disk_full_download(ctx):
    """The disk fills during a download: the job fails, its folder is removed, the library unchanged."""
    data = small_disk(ctx, "disk_full_download")
    if data is None:
        return None
    big = ctx.big_clip
    # A yt-dlp stand-in that writes as the real one would, into the folder of its --output template,
    # until the disk is full.
    shim = ('out=""; while [ $# -gt 0 ]; do [ "$1" = "--output" ] && out="$2"; shift; done; '
            f'dir=$(dirname "$out"); cat "{big}" "{big}" > "$dir/soakvid.f137.mp4" || exit 1')
    p = ctx.program("disk_full_download", data_dir=data, shims={"yt-dlp": shim})
    before = p.library()
    status, job = p.api.call("POST", "/api/v1/media/download", {"url": "http://media.example/clip.mp4"})
    check(status in (200, 201, 202), f"the download was not started: {status} {job}")
    wait_for("the job to fail", lambda: p.api.call("GET", f"/api/v1/media/jobs/{job['id']}")[1]["status"]
             in ("failed", "complete", "cancelled"), 200)
    _, state = p.api.call("GET", f"/api/v1/media/jobs/{job['id']}")
    check(state["status"] == "failed", f"a download into a full disk ended {state['status']}")
    jobs = os.path.join(p.data, "temp", "downloads")
    left = os.listdir(jobs) if os.path.isdir(jobs) else []
    check(not left, f"job folders left: {left}")
    check(p.library() == before, "the library changed")
    check(p.answering(), "the program stopped answering")
    return p


def case_blender_crash(ctx):
    """Blender crashes during an FBX import: a clear refusal, the program answering."""
    p = ctx.program("blender_crash", shims={"blender": "kill -SEGV $$"})
    fbx = os.path.join(p.folder, "chair.fbx")
    with open(fbx, "wb") as f:
        f.write(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\x00" * 512)
    status, value = p.api.multipart("/api/v1/objects/import-local", fbx, "chair.fbx")
    check(status is not None and 400 <= status < 500, f"an import whose converter crashed answered {status} {value}")
    check("chair.fbx" in text_of(value) or "blender" in text_of(value).lower() or "fbx" in text_of(value).lower(),
          f"the refusal does not say what failed: {value}")
    check(p.folder not in text_of(value), f"the refusal shows a path of this machine: {value}")
    check(p.answering(), "the program stopped answering")
    return p


class DribbleServer:
    """Answers every request with one byte every `seconds` seconds, forever."""

    def __init__(self, seconds=30.0):
        import socket
        self.seconds = seconds
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.conns = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.dribble, args=(conn,), daemon=True).start()

    def dribble(self, conn):
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100000
        for byte in reply:
            if self.stop.wait(self.seconds):
                break
            try:
                conn.sendall(bytes([byte]))
            except OSError:
                break
        conn.close()

    def close(self):
        self.stop.set()
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


def case_slow_service(ctx):
    """The imagery service answers one byte every 30 s while the operator keeps working."""
    slow = DribbleServer(30.0)
    ctx.cleanups.append(slow.close)
    url = f"http://slow.test:{slow.port}"
    p = ctx.program("slow_service", config={
        "streetview_rpc_url": url, "streetview_tile_url": url, "streetview_photo_url": url, "geocoder_url": url,
        "test_resolve_overrides": [f"slow.test:{slow.port}:127.0.0.1"]})
    _, item = p.upload(ctx.clip)
    result = {}

    def goto():
        result["goto"] = p.api.call("POST", "/api/v1/streetview/goto", {"lat": 10.0, "lng": 20.0}, expect=None,
                                    timeout=200)

    t = threading.Thread(target=goto, daemon=True)
    t.start()
    worst = 0.0
    end = time.monotonic() + 20
    env = dict(p.env)
    while time.monotonic() < end:
        started = time.monotonic()
        status, _ = p.api.call("GET", "/api/v1/status", expect=None, quiet=True, timeout=10)
        worst = max(worst, time.monotonic() - started)
        check(status == 200, f"the status did not answer while the service was slow: {status}")
        subprocess.run(["xdotool", "mousemove", "2880", "900", "key", "F4"], env=env, check=False,
                       capture_output=True, timeout=10)
        time.sleep(0.5)
    check(worst < 1.0, f"the status took {worst:.2f} s while the service was slow")
    # The operator turns to other content: that must work at once, the slow load left behind.
    status = p.load(item["id"])
    check(status in (200, 202, 204), f"loading a clip while the service was slow answered {status}")
    p.api.call("POST", "/api/v1/play", {}, timeout=10)
    try:
        wait_for("the clip to play", lambda: p.playback().get("state") == "playing", 30)
    except RuntimeError:
        raise CaseFailed(f"the clip did not play while the service was slow: {p.playback()}")
    t.join(timeout=150)
    if "goto" in result and result["goto"][0] is not None:
        check(result["goto"][0] >= 400, f"the goto against a stalled service answered {result['goto']}")
    check(p.answering(), "the program stopped answering")
    return p


def case_x_server_gone(ctx):
    """The X server goes away: the program logs it and ends in order, its data saved."""
    p = ctx.program("x_server_gone")
    _, item = p.upload(ctx.clip)
    p.xvfb.kill()
    p.xvfb.wait()
    try:
        p.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise CaseFailed("the program did not end within 30 s of losing its X server")
    code = p.proc.returncode
    check(code >= 0, f"the program died of signal {-code}")
    check("shutdown timeout" not in p.log().lower(), "the shutdown hung until its watchdog ended it")
    check(code == 0, f"the program ended with status {code}")
    log = p.log().lower()
    check("display" in log or "x server" in log or "x11" in log, "the log does not say the display was lost")
    with open(os.path.join(p.data, "library.json")) as f:
        lib = json.load(f)
    check(any(i.get("id") == item["id"] for i in lib.get("items", [])), "the uploaded item is not in the library")
    with open(os.path.join(p.data, "config.json")) as f:
        json.load(f)
    return p


CASES = [case_decoder_killed, case_ytdlp_hangs, case_ytdlp_garbage, case_ffprobe_missing,
         case_disk_full_upload, case_disk_full_download, case_blender_crash, case_slow_service,
         case_x_server_gone]


class Context:
    def __init__(self, work, exe, media, keep):
        self.work, self.exe, self.keep = work, exe, keep
        self.clip = os.path.join(media, "clip-a.mkv")
        self.big_clip = os.path.join(media, "upload.mkv")
        self.cleanups = []
        self.programs = []
        self.skipped = []

    def program(self, name, **kw):
        p = Program(self.work, self.exe, name, **kw)
        self.programs.append(p)
        return p

    def skip(self, name, why):
        self.skipped.append((name, why))

    def close(self):
        for p in self.programs:
            try:
                p.close(self.keep)
            except Exception:  # noqa: BLE001 - closing a case must not hide the other cases
                pass
        self.programs = []
        for c in reversed(self.cleanups):
            c()
        self.cleanups = []


def run_faults(work, exe, media, keep=False, only=None):
    failed = []
    for case in CASES:
        name = case.__name__[len("case_"):]
        if only and name not in only:
            continue
        ctx = Context(work, exe, media, keep)
        started = time.monotonic()
        try:
            case(ctx)
            if any(n == name for n, _ in ctx.skipped):
                print(f"fault {name}: skipped ({ctx.skipped[0][1]})", flush=True)
            else:
                print(f"fault {name}: ok ({time.monotonic() - started:.0f} s)", flush=True)
        except (CaseFailed, RuntimeError, OSError, KeyError, TypeError, ValueError) as e:
            failed.append(name)
            folder = ctx.programs[-1].folder if ctx.programs else ""
            print(f"fault {name}: FAILS ({e}) {folder}", flush=True)
            ctx.keep = True
        finally:
            ctx.close()
    return failed
