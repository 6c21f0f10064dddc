#!/usr/bin/env python3
"""Hostile requests against the headless server, on loopback: for each shape one request of
about 16 MiB (one at a time, then 8 at once), the wall time until the server answers or
closes, the server's CPU time, and its peak resident memory (VmHWM). Every shape gets a
fresh server, so each peak is its own. A plain GET on a fresh server is the reference row.
Every exchange is capped at CAP seconds ("> 60 s" in the table); the server is then stopped
(SIGTERM, then SIGKILL after STOP_WAIT seconds) and the stop time reported.
Usage: bench/hostile.py TARVELO_BINARY [TARVELO_BINARY ...] [--quick]
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

QUICK = "--quick" in sys.argv
CAP = 60.0
STOP_WAIT = 10.0
CROWD = 8
MiB = 1024 * 1024
LINE = 16384            # longest header line the server takes, its CR counted
LINES = 1025            # most header lines the server takes
BODY = 16 * MiB         # the body bound
PAGE = b"<p>served</p>\n"


def get(extra=b""):
    return b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra


def folded(name, first, piece, lines=LINES - 2):
    """A header line of `name` continued over `lines` continuation lines of `piece`."""
    width = LINE - 2  # a leading blank and the CR
    fill = (piece * (width // len(piece) + 1))[:width]
    return get(name + b": " + first + b"\r\n" + (b" " + fill + b"\r\n") * lines + b"\r\n")


def repeated(name, piece, lines=LINES - 1, width=LINE - 1):
    head = name + b": "
    value = (piece * ((width - len(head)) // len(piece) + 1))[: width - len(head)]
    return get((head + value + b"\r\n") * lines + b"\r\n")


def form_body(size):
    return (b"POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(size).encode() + b"\r\n\r\n" + b"&" * size)


SHAPES = [
    ("plain GET (reference)", lambda: get(b"\r\n")),
    ("folded Cookie of ';', 1,023 continuation lines", lambda: folded(b"Cookie", b"a=1;", b";")),
    ("1,000 Cookie lines of 15,000 ';'", lambda: repeated(b"Cookie", b";", 1000, 15008)),
    ("form body of 16 MiB '&'", lambda: form_body(BODY)),
    ("folded Authorization, 1,023 lines", lambda: folded(b"Authorization", b"Basic YWFh", b"YWFh")),
    ("1,024 long lines of another name", lambda: repeated(b"X-Filler", b"x")),
    ("1,025 short header lines", lambda: get(b"X-A: b\r\n" * (LINES - 1) + b"\r\n")),
    ("target of 16,300 '&'", lambda: b"GET /index.html?" + b"&" * 16300 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
]
if QUICK:
    SHAPES = SHAPES[:4]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=20.0):
    end = time.time() + limit
    while time.time() < end and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return -1.0


class Server:
    def __init__(self, binary, workdir):
        self.dir = tempfile.mkdtemp(dir=workdir)
        root = os.path.join(self.dir, "root")
        os.mkdir(root)
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(PAGE)
        settings = os.path.join(self.dir, "Tarvelo.ini")
        with open(settings, "w") as f:
            f.write("[httpservercfg]\r\nhistorial=0\r\n")
        for _ in range(5):
            self.port = free_port()
            self.log = open(os.path.join(self.dir, "out.txt"), "wb")
            self.proc = subprocess.Popen(
                [binary, "--headless", "--settings", settings, "--root", root, "--port", str(self.port)],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
            if wait_port(self.port, self.proc):
                return
            self.stop()
        raise RuntimeError("the server did not start: " + binary)

    def stop(self):
        """Seconds until the process ended after SIGTERM; None when it had to be killed."""
        took = None
        if self.proc.poll() is None:
            start = time.time()
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_WAIT)
                took = time.time() - start
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return took


def exchange(port, request, deadline):
    """Sends `request` and reads until the server closes; (seconds, status line or 'closed',
    finished before the deadline)."""
    start = time.time()
    answer = bytearray()
    finished = False
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        def send():
            try:
                s.sendall(request)
            except OSError:
                pass  # refused early: what the server said is read below
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        while True:
            left = deadline - time.time()
            if left <= 0:
                break
            s.settimeout(min(left, 1.0))
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                finished = True
                break
            if not data:
                finished = True
                break
            answer += data
        took = time.time() - start
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    first = bytes(answer.split(b"\r\n", 1)[0]) if answer else b""
    if first.startswith(b"HTTP/"):
        status = first.split(b" ")[1].decode()
    else:
        status = "closed" if finished else "none"
    return took, status, finished


def measure(binary, workdir, request, count):
    server = Server(binary, workdir)
    pid = server.proc.pid
    cpu_before = cpu_seconds(pid)
    deadline = time.time() + CAP
    results = [None] * count

    def one(i):
        results[i] = exchange(server.port, request, deadline)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join(CAP + 30)
    wall = time.time() - start
    done = all(r and r[2] for r in results)
    cpu = cpu_seconds(pid) - cpu_before
    hwm = status_kib(pid, "VmHWM")
    # Still serving others at once?
    after = exchange(server.port, get(b"\r\n"), time.time() + 10)[1] if server.proc.poll() is None else "gone"
    stopped = server.stop()
    statuses = sorted({r[1] for r in results if r})
    return {"wall": wall, "done": done, "cpu": cpu, "hwm": hwm, "status": "/".join(statuses),
            "after": after, "stop": stopped}


def fmt_time(r):
    return f"{r['wall']:.2f} s" if r["done"] else f"> {CAP:.0f} s"


def fmt_stop(r):
    return f"{r['stop']:.2f} s" if r["stop"] is not None else f"> {STOP_WAIT:.0f} s"


def main():
    binaries = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not binaries:
        print(__doc__)
        return 2
    workdir = tempfile.mkdtemp(prefix="tarvelo-hostile-")
    for binary in binaries:
        print(f"\n{binary}")
        head = (f"{'shape':<48} {'bytes':>10} | {'1: time':>9} {'CPU':>7} {'VmHWM MiB':>9} {'answer':>7}"
                f" | {CROWD}: {'time':>8} {'CPU':>7} {'VmHWM MiB':>9} {'answer':>7} {'next GET':>8} {'stop':>7}")
        print(head)
        print("-" * len(head))
        for name, build in SHAPES:
            request = build()
            one = measure(binary, workdir, request, 1)
            many = measure(binary, workdir, request, CROWD)
            print(f"{name:<48} {len(request):>10} | {fmt_time(one):>9} {one['cpu']:>6.2f}s {one['hwm'] / 1024:>9.1f}"
                  f" {one['status']:>7} | {'':>2} {fmt_time(many):>8} {many['cpu']:>6.2f}s {many['hwm'] / 1024:>9.1f}"
                  f" {many['status']:>7} {many['after']:>8} {fmt_stop(many):>7}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
