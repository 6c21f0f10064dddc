#!/usr/bin/env python3
"""A large upload over a network that drops three times, on loopback: the headless server
with uploads on takes a file of SIZE (1 GiB; 128 MiB with --quick) as a resumable upload
whose connection the client resets (as a lost Wi-Fi does: what was on the way is lost) at
25 %, 50 % and 75 % of the file; after each cut it asks with HEAD where the server stands and
goes on from there. Beside it, in the same run and on the same disks, the reference: the
same file sent whole, uncut, with one PUT.
Printed: the wall time of each and its ratio to the reference, the bytes the client sent,
the bytes sent twice (sent minus the file's size) and their share of the file (goal: at most
5 %), and whether the file in the share equals the source.
Bounded: every socket has a timeout, the server is stopped after the run.
Usage: bench/resumable_upload.py TARVELO_BINARY [--quick]
"""
import base64
import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

QUICK = "--quick" in sys.argv
SIZE = (128 if QUICK else 1024) * 1024 * 1024
BLOCK = 1024 * 1024
CUTS = (0.25, 0.50, 0.75)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_source(path):
    """SIZE bytes that do not repeat block by block, and their digest."""
    digest = hashlib.sha256()
    noise = os.urandom(BLOCK)
    with open(path, "wb") as f:
        for i in range(SIZE // BLOCK):
            block = struct.pack("<Q", i) + noise[8:]
            digest.update(block)
            f.write(block)
    return digest.hexdigest()


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(BLOCK):
            digest.update(chunk)
    return digest.hexdigest()


def request(port, head, timeout=60):
    """One request without a body; the status and the header lines (names lower-cased)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head.encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    lines = answer.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers


def send_body(port, head, source, start, stop_at):
    """Sends `head` and the source from `start`; resets the connection once `stop_at` bytes of
    the file have been handed to the socket (None: sends to the end and reads the answer).
    Returns the body bytes the client sent and the status (0 when cut)."""
    sent = 0
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s, open(source, "rb") as f:
        s.sendall(head.encode())
        f.seek(start)
        at = start
        while at < SIZE:
            want = BLOCK if stop_at is None else min(BLOCK, stop_at - at)
            if want <= 0:
                break
            chunk = f.read(want)
            s.sendall(chunk)
            sent += len(chunk)
            at += len(chunk)
        if stop_at is not None:
            # What is on the way is lost, as when the network goes.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return sent, 0
        answer = b""
        while b"\r\n" not in answer:
            data = s.recv(4096)
            if not data:
                break
            answer += data
        return sent, int(answer.split()[1]) if answer else 0


def patch_head(location, offset):
    return (f"PATCH {location} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
            f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: {offset}\r\n"
            f"Content-Length: {SIZE - offset}\r\nConnection: close\r\n\r\n")


def resumable(port, source):
    name = base64.b64encode(b"cortado.bin").decode()
    status, headers = request(port, f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                                    f"Upload-Length: {SIZE}\r\nUpload-Metadata: filename {name}\r\n"
                                    f"Content-Length: 0\r\nConnection: close\r\n\r\n")
    assert status == 201, status
    location = headers["location"]
    sent, offset, status = 0, 0, 0
    for cut in CUTS + (None,):
        stop_at = None if cut is None else int(SIZE * cut)
        n, status = send_body(port, patch_head(location, offset), source, offset, stop_at)
        sent += n
        # The server learns of the reset at once; its offset then stays.
        previous = -1
        for _ in range(600):
            code, headers = request(port, f"HEAD {location} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          f"Tus-Resumable: 1.0.0\r\nConnection: close\r\n\r\n")
            if code == 200 and (cut is None or int(headers["upload-offset"]) == previous):
                break
            previous = int(headers.get("upload-offset", -1))
            time.sleep(0.05)
        offset = int(headers["upload-offset"])
        if cut is None:
            break
    return sent, status


def whole_put(port, source):
    head = (f"PUT /entero.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {SIZE}\r\n"
            f"Connection: close\r\n\r\n")
    return send_body(port, head, source, 0, None)


def main():
    binaries = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(binaries) != 1:
        print(__doc__)
        return 2
    work = tempfile.mkdtemp(prefix="tarvelo-resumable-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    server = None
    try:
        root, config, data = (os.path.join(work, d) for d in ("root", "config", "data"))
        for d in (root, config, data):
            os.mkdir(d)
        source = os.path.join(work, "source.bin")
        digest = make_source(source)
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data)
        server = subprocess.Popen([binaries[0], "--headless", "--upload", "--settings",
                                   os.path.join(config, "Tarvelo.ini"), "--root", root, "--port", str(port)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

        print(f"{SIZE / 2**20:,.0f} MiB file; the resumable upload is reset at "
              f"{', '.join(f'{c:.0%}' for c in CUTS)} and goes on from the server's offset")
        head = f"{'upload':<32} {'time s':>8} {'x ref':>6} {'sent MiB':>10} {'sent twice MiB':>15} {'share':>7} {'whole':>6}"
        print(head)
        print("-" * len(head))
        started = time.monotonic()
        sent, status = whole_put(port, source)
        reference = time.monotonic() - started
        same = status == 201 and file_digest(os.path.join(root, "entero.bin")) == digest
        print(f"{'PUT, uncut (reference)':<32} {reference:>8.2f} {1:>6.2f} {sent / 2**20:>10.1f} {0:>15.1f} "
              f"{0:>6.1%} {'yes' if same else 'NO':>6}", flush=True)
        os.remove(os.path.join(root, "entero.bin"))

        started = time.monotonic()
        sent, status = resumable(port, source)
        took = time.monotonic() - started
        same = status == 204 and file_digest(os.path.join(root, "cortado.bin")) == digest
        twice = sent - SIZE
        print(f"{'resumable, reset 3 times':<32} {took:>8.2f} {took / reference:>6.2f} {sent / 2**20:>10.1f} "
              f"{twice / 2**20:>15.1f} {twice / SIZE:>6.1%} {'yes' if same else 'NO':>6}", flush=True)
    finally:
        if server:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(30)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
