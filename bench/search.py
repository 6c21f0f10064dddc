#!/usr/bin/env python3
"""Search of a 100,000-entry tree on loopback: 20 folders of 50 folders of 99 files each
(100,020 entries) shared by the headless server with the listing on; the page of
"?buscar=informe ano" and "?buscar=informe" are asked for and read whole, five times each
after one warm-up, and their medians are printed beside `find ROOT -iname '*informe*'` over
the same tree in the same run (warm cache, output counted), as the reference. The search
folds case and accents ("ano" finds "Año", which find's pattern cannot) and keeps the
listing's rules on top of what find does; its page shows the first 1,000 matches.
The server's resident memory before and after the searches, and its peak, are printed too.
Bounded: every request has a timeout, the server is stopped at the end.
Usage: bench/search.py TARVELO_BINARY [--quick]   (--quick: a tenth of the tree)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile import status_kib  # noqa: E402
from slow_listing import Server  # noqa: E402
import socket  # noqa: E402

QUICK = "--quick" in sys.argv
TOP, MIDDLE, FILES = (20, 5, 99) if QUICK else (20, 50, 99)
WORDS = ["Informe", "Factura", "Acta", "Nómina", "Presupuesto", "Carta", "Foto", "Notas", "Plano"]
RUNS = 5


def make_tree(root):
    for t in range(TOP):
        for m in range(MIDDLE):
            folder = os.path.join(root, "área %02d" % t, "carpeta %03d" % m)
            os.makedirs(folder)
            for f in range(FILES):
                word = WORDS[(t + m + f) % len(WORDS)]
                year = "Año" if f % 3 == 0 else "mes"
                open(os.path.join(folder, "%s %s %04d.txt" % (word, year, f)), "w").close()


def get(port, target, limit=60.0):
    """Seconds to read the whole answer, and the answer."""
    start = time.time()
    got = bytearray()
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        while time.time() - start < limit:
            data = s.recv(1 << 16)
            if not data:
                break
            got += data
    return time.time() - start, bytes(got)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="tarvelo-search-bench-")
    try:
        root = os.path.join(work, "share")
        os.makedirs(root)
        make_tree(root)
        entries = sum(len(d) + len(f) for _, d, f in os.walk(root))
        rows = []
        server = Server(binary, root, work)
        try:
            rss_before = status_kib(server.proc.pid, "VmRSS")
            peak_before = status_kib(server.proc.pid, "VmHWM")
            for words in ("informe ano", "informe"):
                target = "/?buscar=" + urllib.parse.quote_plus(words)
                get(server.port, target)
                times = []
                for _ in range(RUNS):
                    seconds, answer = get(server.port, target)
                    times.append(seconds)
                status = answer.split(b"\r\n", 1)[0].decode()
                said = answer.split(b'<p class="n">', 1)[-1].split(b"</p>", 1)[0].decode()
                rows.append((words, statistics.median(times), said, answer.count(b'<a class="f"'), status))
            rss_after = status_kib(server.proc.pid, "VmRSS")
            rss_peak = status_kib(server.proc.pid, "VmHWM")
        finally:
            server.stop()
        pattern = "*informe*"
        subprocess.run(["find", root, "-iname", pattern], stdout=subprocess.DEVNULL, check=True)
        ref = []
        for _ in range(RUNS):
            start = time.time()
            out = subprocess.run(["find", root, "-iname", pattern], stdout=subprocess.PIPE, check=True).stdout
            ref.append(time.time() - start)
        theirs = statistics.median(ref)
        print("| row | entries | median s | ratio to find | matches |")
        print("|---|---|---|---|---|")
        for words, ours, said, shown, status in rows:
            print("| tarvelo ?buscar=%s (page read whole; %s) | %d | %.3f | %.2f | %s, %d shown |"
                  % (words.replace(" ", "+"), status, entries, ours, ours / theirs, said, shown))
        print("| find -iname '%s' (reference) | %d | %.3f | 1.00 | %d |" % (pattern, entries, theirs, out.count(b"\n")))
        print("server memory: VmRSS %d KiB before the searches (peak so far %d KiB), %d KiB after, peak %d KiB"
              % (rss_before, peak_before, rss_after, rss_peak))
        print("goal, a search of 100,000 entries within 1 s: %s" % ("met" if max(r[1] for r in rows) <= 1 else "missed"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
