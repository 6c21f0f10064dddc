#!/usr/bin/env python3
"""Slow readers of a large listing, on loopback: a folder of 100,000 empty files is shared by
the headless server with the listing on; 128 clients from 127.0.0.1 ask for its page and each
reads 1 KiB every 2 s. Meanwhile a client from 127.0.0.2 asks for the same page and reads it
at full speed: once while the readers' pages are being made (EARLY s after the last of them
asked) and once while they are being read (SETTLE s after). Printed for each binary: the
server's resident memory before and its growth (VmRSS sampled every 100 ms, the highest
sample), what it still holds at the end of the slow reading (VmRSS then), what the slow
readers were answered, and the other address's wait for its status line and for the whole
page, both times.
Bounded: READ_FOR seconds of slow reading, every socket with a timeout, the server stopped
after each run.
Usage: bench/slow_listing.py TARVELO_BINARY [TARVELO_BINARY ...] [--quick] [--long-names]
(--quick: 20,000 files and 32 readers; --long-names: names of 200 bytes, whose page is more
than the socket buffers take, so each slow reader's answer stays with the server.)
"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import HeadlessServer  # noqa: E402
from hostile import status_kib  # noqa: E402

QUICK = "--quick" in sys.argv
LONG_NAMES = "--long-names" in sys.argv
FILES = 20_000 if QUICK else 100_000
READERS = 32 if QUICK else 128
READ_FOR = 20.0         # seconds of slow reading
EARLY = 0.2             # seconds after the readers asked before the other address asks
SETTLE = 6.0            # and before it asks again
STEP = 1024             # bytes a slow reader takes at a time
EVERY = 2.0             # seconds between its reads
MiB = 1024 * 1024


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def fetch(port, source, limit=60.0):
    """Asks for the page and reads it whole: (seconds to the status line, seconds to the end,
    status, bytes)."""
    start = time.time()
    first = None
    got = bytearray()
    with connect(port, source) as s:
        s.sendall(REQUEST)
        while time.time() - start < limit:
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            if first is None:
                first = time.time() - start
            got += data
    end = time.time() - start
    line = bytes(got.split(b"\r\n", 1)[0])
    status = line.split(b" ")[1].decode() if line.startswith(b"HTTP/") else "none"
    return first if first is not None else end, end, status, len(got)


def Server(binary, root, workdir):
    return HeadlessServer(binary, root, workdir)


def measure(binary, root, workdir):
    server = Server(binary, root, workdir)
    pid = server.proc.pid
    try:
        for _ in range(3):   # warm-up: the folder in the cache, the server's own buffers made
            fetch(server.port, "127.0.0.1")
        time.sleep(0.5)
        base = status_kib(pid, "VmRSS")
        peak = [base]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], status_kib(pid, "VmRSS"))
                time.sleep(0.1)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        readers = []
        for _ in range(READERS):
            s = connect(server.port, "127.0.0.1")
            s.sendall(REQUEST)
            readers.append([s, bytearray(), False])
        start = time.time()
        others = [None, None]

        def ask(i, after):
            time.sleep(max(0.0, start + after - time.time()))
            others[i] = fetch(server.port, "127.0.0.2")
        askers = [threading.Thread(target=ask, args=(i, after), daemon=True) for i, after in enumerate((EARLY, SETTLE))]
        for t in askers:
            t.start()
        next_read = start
        while time.time() - start < READ_FOR:
            if time.time() >= next_read:
                for r in readers:
                    if r[2]:
                        continue
                    r[0].settimeout(0.01)
                    try:
                        data = r[0].recv(STEP)
                        if not data:
                            r[2] = True
                        r[1] += data
                    except socket.timeout:
                        pass
                    except OSError:
                        r[2] = True
                next_read += EVERY
            time.sleep(0.05)
        for t in askers:
            t.join(60)
        held = status_kib(pid, "VmRSS")
        sampling.set()
        sampler.join()
        statuses = {}
        for r in readers:
            line = bytes(r[1].split(b"\r\n", 1)[0])
            status = line.split(b" ")[1].decode() if line.startswith(b"HTTP/") else "none"
            statuses[status] = statuses.get(status, 0) + 1
            r[0].close()
        return base, peak[0], held, statuses, others
    finally:
        server.stop()


def main():
    binaries = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not binaries:
        print(__doc__)
        return 2
    workdir = tempfile.mkdtemp(prefix="tarvelo-slow-listing-")
    try:
        root = os.path.join(workdir, "root")
        os.mkdir(root)
        for i in range(FILES):
            name = f"informe semanal {i:06d}.txt"
            if LONG_NAMES:
                name = "x" * (200 - len(name)) + name
            open(os.path.join(root, name), "wb").close()
        print(f"{FILES:,} files{' with names of 200 bytes' if LONG_NAMES else ''}, {READERS} readers from 127.0.0.1 taking {STEP} B every {EVERY:.0f} s "
              f"for {READ_FOR:.0f} s; 127.0.0.2 asks after {EARLY:.1f} s and after {SETTLE:.0f} s")
        head = (f"{'binary':<32} {'RSS before MiB':>14} {'growth MiB':>10} {'per reader KiB':>14} {'held MiB':>8} "
                f"{'readers answered':>18} | {'127.0.0.2 early: first byte':>27} {'whole':>7} "
                f"| {'late: first byte':>16} {'whole':>7}")
        print(head)
        print("-" * len(head))
        for binary in binaries:
            base, peak, held, statuses, others = measure(binary, root, workdir)
            growth = (peak - base) / 1024
            answered = ", ".join(f"{n}x {s}" for s, n in sorted(statuses.items()))

            def times(other, width):
                if not other:
                    return f"{'none':>{width}} {'':>7}"
                first, whole, status, _ = other
                return f"{status + ' ' + format(first, '.2f') + ' s':>{width}} {whole:>5.2f} s"
            print(f"{binary[-32:]:<32} {base / 1024:>14.1f} {growth:>10.1f} {(peak - base) / READERS:>14.0f} {(held - base) / 1024:>8.1f} "
                  f"{answered:>18} | {times(others[0], 27)} | {times(others[1], 16)}", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
