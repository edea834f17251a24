"""What the Python bench scripts share: a private Xvfb per run and a free loopback port."""
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(folder, screen="1920x1080x24"):
    """An Xvfb that picks its own display number; returns (process, ":N")."""
    rd, wr = os.pipe()
    log = open(os.path.join(folder, "xvfb.txt"), "wb")
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(wr), "-screen", "0", screen, "+extension", "GLX", "+render",
         "-noreset", "-nolisten", "tcp"],
        pass_fds=(wr,), stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    os.close(wr)
    text = b""
    deadline = time.monotonic() + 30
    while not text.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(rd, 64)
        if not chunk:
            break
        text += chunk
    os.close(rd)
    if not text.strip().isdigit():
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + text.strip().decode()
