#!/usr/bin/env python3
"""Thumbnails, on loopback, in one run:

[t] 24 photos of 12 MP (4000 x 3000 JPEG), 4 at a time on the same 4 CPUs (taskset 0-3):
    the headless server making FILE?miniatura on a cold cache (4 clients, each its next
    photo as soon as the last came), beside `vipsthumbnail -s 320` and ImageMagick's
    `convert -thumbnail 320x320`, 4 processes at a time. Photos a second, best of RUNS,
    and the server's rate as a ratio of each.
[g] 20 phones open a gallery of 500 such photos: each asks for the page, then for the
    first screen's thumbnails (FIRST, over 6 connections, as a browser does), then for the
    rest. Cold (nothing kept yet) and warm (all kept): the slowest and the median phone's
    first screen, and the server's memory growth over its start (VmRSS sampled every 50 ms,
    the highest sample).
Bounded: every socket has a timeout; each server is stopped after its row.
Usage: bench/thumbnails.py TARVELO_BINARY [--quick]   (--quick: 100 photos in the gallery)
"""
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from headless import HeadlessServer  # noqa: E402
from hostile import status_kib  # noqa: E402

QUICK = "--quick" in sys.argv
PHOTOS = 24
CPUS = "0-3"
AT_ONCE = 4
RUNS = 3
GALLERY = 100 if QUICK else 500
PHONES = 20
FIRST = 24          # thumbnails on a phone's first screen (3 across, 8 down at 412 x 915)
PER_PHONE = 6       # connections a browser opens to one server
MiB = 1024 * 1024
CONVERT = next((c for c in ("/usr/bin/convert-im6.q16", "/usr/bin/convert") if os.access(c, os.X_OK)), None)
VIPS = shutil.which("vipsthumbnail", path="/usr/bin:/bin")


def make_photos(folder):
    """Six different 12 MP photos (plasma, so they code like a photo, not like a flat colour),
    each copied four times: 24 files, 24 inodes."""
    os.makedirs(folder, exist_ok=True)
    made = []
    for seed in range(6):
        src = os.path.join(folder, "base%d.jpg" % seed)
        subprocess.run([CONVERT, "-seed", str(seed + 1), "-size", "4000x3000", "plasma:fractal", "-quality", "90",
                        src], check=True)
        made.append(src)
    photos = []
    for i in range(PHOTOS):
        dst = os.path.join(folder, "foto%02d.jpg" % i)
        shutil.copyfile(made[i % len(made)], dst)
        photos.append(dst)
    for m in made:
        os.remove(m)
    return photos


def Server(binary, root, workdir, cache, cpus=None):
    return HeadlessServer(binary, root, workdir, dict(os.environ, XDG_CACHE_HOME=cache), cpus)


class Client:
    """One keep-alive connection; GET only, the body read whole."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def get(self, path):
        for _ in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                body = r.read()
                return r.status, body
            except (http.client.HTTPException, OSError):
                if self.conn:
                    self.conn.close()
                self.conn = None
        return 0, b""

    def close(self):
        if self.conn:
            self.conn.close()


def tarvelo_rate(binary, folder, workdir):
    names = sorted(os.listdir(folder))
    best = 0.0
    for run in range(RUNS):
        cache = tempfile.mkdtemp(prefix="cache", dir=workdir)
        server = Server(binary, folder, workdir, cache, CPUS)
        try:
            clients = [Client(server.port) for _ in range(AT_ONCE)]
            clients[0].get("/")            # the program's own start-up is not the thumbnails'
            todo = list(names)
            lock = threading.Lock()
            bad = []

            def work(c):
                while True:
                    with lock:
                        if not todo:
                            return
                        name = todo.pop()
                    status, body = c.get("/" + name + "?miniatura")
                    if status != 200 or not body.startswith(b"\xff\xd8"):
                        bad.append((name, status))
            start = time.time()
            threads = [threading.Thread(target=work, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)
            took = time.time() - start
            for c in clients:
                c.close()
            if bad:
                raise RuntimeError("thumbnails refused: %r" % bad[:3])
            best = max(best, len(names) / took)
        finally:
            server.stop()
            shutil.rmtree(cache, ignore_errors=True)
    return best


def tool_rate(argv_of, folder, workdir):
    names = sorted(os.listdir(folder))
    best = 0.0
    for run in range(RUNS):
        out = tempfile.mkdtemp(prefix="out", dir=workdir)
        start = time.time()
        with ThreadPoolExecutor(AT_ONCE) as pool:
            results = list(pool.map(lambda n: subprocess.run(
                ["taskset", "-c", CPUS] + argv_of(os.path.join(folder, n), os.path.join(out, n)),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300).returncode, names))
        took = time.time() - start
        if any(results) or len(os.listdir(out)) != len(names):
            raise RuntimeError("the tool failed: %r" % argv_of("IN", "OUT"))
        shutil.rmtree(out, ignore_errors=True)
        best = max(best, len(names) / took)
    return best


def phone(port, names, firsts, alls):
    """The page, the first screen over PER_PHONE connections, then the rest."""
    start = time.time()
    page = Client(port)
    status, body = page.get("/")
    page.close()
    if status != 200:
        raise RuntimeError("page: %d" % status)
    conns = [Client(port) for _ in range(PER_PHONE)]
    bad = []

    def fetch(batch):
        todo = list(batch)
        lock = threading.Lock()

        def work(c):
            while True:
                with lock:
                    if not todo:
                        return
                    n = todo.pop(0)
                s, b = c.get("/" + n + "?miniatura=b")
                if s != 200:
                    bad.append((n, s))
        ts = [threading.Thread(target=work, args=(c,)) for c in conns]
        for t in ts:
            t.start()
        for t in ts:
            t.join(600)
    fetch(names[:FIRST])
    firsts.append(time.time() - start)
    fetch(names[FIRST:])
    alls.append(time.time() - start)
    for c in conns:
        c.close()
    if bad:
        raise RuntimeError("thumbnails refused: %r" % bad[:3])


def phones(port, names):
    firsts, alls, errors = [], [], []

    def one():
        try:
            phone(port, names, firsts, alls)
        except Exception as e:  # noqa: BLE001
            errors.append(str(e))
    ts = [threading.Thread(target=one) for _ in range(PHONES)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(900)
    if errors:
        raise RuntimeError(errors[0])
    return firsts, alls


def gallery(binary, photos, workdir):
    folder = os.path.join(workdir, "galeria")
    os.makedirs(folder)
    names = []
    for i in range(GALLERY):
        n = "IMG_%04d.jpg" % i
        shutil.copyfile(photos[i % len(photos)], os.path.join(folder, n))
        names.append(n)
    cache = tempfile.mkdtemp(prefix="cache", dir=workdir)
    server = Server(binary, folder, workdir, cache)
    pid = server.proc.pid
    try:
        c = Client(server.port)
        c.get("/")
        c.close()
        time.sleep(0.3)
        base = status_kib(pid, "VmRSS")
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], status_kib(pid, "VmRSS"))
                time.sleep(0.05)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        cold_first, cold_all = phones(server.port, names)
        warm_first, warm_all = phones(server.port, names)
        done.set()
        sampler.join()
        return base, peak[0], cold_first, cold_all, warm_first, warm_all
    finally:
        server.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    if not CONVERT or not VIPS:
        sys.exit("needs ImageMagick (/usr/bin/convert) and vipsthumbnail (Debian imagemagick, libvips-tools)")
    work = tempfile.mkdtemp(prefix="tarvelo-thumbs-")
    try:
        folder = os.path.join(work, "fotos")
        photos = make_photos(folder)
        print("[t] %d photos of 12 MP, %d at a time on CPUs %s, best of %d" % (PHOTOS, AT_ONCE, CPUS, RUNS))
        vips = tool_rate(lambda i, o: [VIPS, "-s", "320", "-o", o, i], folder, work)
        magick = tool_rate(lambda i, o: [CONVERT, i, "-thumbnail", "320x320", o], folder, work)
        ours = tarvelo_rate(binary, folder, work)
        print("    %-34s %7.1f photos/s" % ("vipsthumbnail -s 320", vips))
        print("    %-34s %7.1f photos/s" % ("convert -thumbnail 320x320", magick))
        print("    %-34s %7.1f photos/s   %.2fx vipsthumbnail (goal >= 0.8), %.2fx ImageMagick (goal >= 2)" % (
            "tarvelo ?miniatura (cold cache)", ours, ours / vips, ours / magick))
        base, peak, cf, ca, wf, wa = gallery(binary, photos, work)
        print("[g] %d phones, a gallery of %d photos of 12 MP, first screen %d thumbnails over %d connections each" % (
            PHONES, GALLERY, FIRST, PER_PHONE))
        print("    cold: first screen slowest %.2f s, median %.2f s; whole gallery slowest %.2f s" % (
            max(cf), statistics.median(cf), max(ca)))
        print("    warm: first screen slowest %.3f s, median %.3f s (goal <= 1 s); whole gallery slowest %.2f s" % (
            max(wf), statistics.median(wf), max(wa)))
        print("    server memory: %.1f MiB at start, growth %.1f MiB at most (goal <= 64 MiB)" % (
            base / 1024, (peak - base) / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
