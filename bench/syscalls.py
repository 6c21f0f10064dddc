#!/usr/bin/env python3
"""System calls per 1 KiB GET, Tarvelo against nginx serving the same file on loopback.

One client sends REQUESTS GETs of 1k.bin, one after another, each on a new connection (the
server closes every connection after its answer, so both are asked alike), while strace -f -c
holds every thread of the server (nginx: its master and worker). The count of an idle spell
of the same length is taken off, so the listener's polls do not count as work. Prints the
calls per request of each server, each system call beside it, and the ratio.
Usage: bench/syscalls.py TARVELO_BINARY [REQUESTS]   (REQUESTS defaults to 200)
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Server, free_port, nginx_conf, tarvelo_settings  # noqa: E402

REQUESTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200


def read_answer(sock, buffered):
    """One answer with a Content-Length body; returns (answer, bytes after it)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            raise OSError("closed before the header block ended")
        data += got
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head).group(1))
    while len(rest) < length:
        got = sock.recv(65536)
        if not got:
            raise OSError("closed inside the body")
        rest += got
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def sequential_gets(port, count):
    """count GETs, each on a new connection; the number that failed."""
    failed = 0
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            try:
                answer, _ = read_answer(s, b"")
            except OSError:
                answer = b""
            failed += not (answer.startswith(b"HTTP/1.1 200") and len(answer) > 1024)
    return failed


def traced(server, work, action):
    """Runs action() with strace -f -c on every process of the server: ({call: count}, result)."""
    out = os.path.join(work, f"strace-{server.port}-{time.monotonic_ns()}.txt")
    processes = server.processes()
    argv = ["strace", "-f", "-c", "-o", out]
    for pid in processes:
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    attached = threading.Semaphore(0)

    def read_errors():
        for line in tracer.stderr:
            if "attached" in line:
                attached.release()

    reader = threading.Thread(target=read_errors)
    reader.start()
    for _ in processes:
        if not attached.acquire(timeout=10):
            break
    try:
        result = action()
    finally:
        tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
        reader.join()
    calls = {}
    with open(out) as f:
        for line in f:
            cols = line.split()
            if len(cols) >= 5 and re.fullmatch(r"[\d.]+", cols[0]) and cols[-1] != "total":
                calls[cols[-1]] = int(cols[3])
    return calls, result


def per_request(server, work):
    """({call: calls per request}, failed GETs), the idle spell of the same length taken off."""
    sequential_gets(server.port, 5)   # the file in the page cache, the server's threads made
    start = time.monotonic()
    busy, failed = traced(server, work, lambda: sequential_gets(server.port, REQUESTS))
    took = time.monotonic() - start
    idle, _ = traced(server, work, lambda: time.sleep(took))
    return {k: max(0, busy.get(k, 0) - idle.get(k, 0)) / REQUESTS for k in busy}, failed


def main():
    exe = os.path.abspath(sys.argv[1])
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(proxy, None)
    work = tempfile.mkdtemp(prefix="tarvelo-syscalls-")
    os.chmod(work, 0o755)  # nginx's worker may run as another user and must read the root
    root = os.path.join(work, "root")
    os.makedirs(root, mode=0o755)
    with open(os.path.join(root, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    os.chmod(os.path.join(root, "1k.bin"), 0o644)
    settings = tarvelo_settings(work, "plain.ini", False, False, exe, root)
    servers = []
    try:
        servers.append(Server("tarvelo", [exe, "--headless", "--settings", settings, "--root", root,
                                          "--port", str(port := free_port()), "--bind", "127.0.0.1"], port,
                                  cpu=None))
        servers.append(Server("nginx", ["nginx", "-c", nginx_conf(work, root, port := free_port())],
                                 port, cpu=None))
        results = {}
        for s in servers:
            results[s.name] = per_request(s, work)
        print(f"system calls per 1 KiB GET, {REQUESTS} GETs, a new connection each (strace -f -c)")
        for name, (calls, failed) in results.items():
            total = sum(calls.values())
            shown = ", ".join(f"{k} {v:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1]) if v >= 0.005)
            print(f"  {name:8} {total:6.2f}   {shown}" + (f"   ({failed} GETs failed)" if failed else ""))
        t, n = (sum(results[k][0].values()) for k in ("tarvelo", "nginx"))
        print(f"  tarvelo/nginx {t / n:.2f}" if n else "  nginx made no calls?")
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
