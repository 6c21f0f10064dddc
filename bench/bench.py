#!/usr/bin/env python3
"""Tarvelo against nginx, side by side in one run, on loopback.

Both servers are pinned to CPU 0 and the load generators to CPU 1. Every figure is the
median of RUNS runs, each bounded in time. Prints one table with the ratio Tarvelo/nginx.
Usage: bench/bench.py TARVELO_BINARY [--quick]
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

QUICK = "--quick" in sys.argv
RUNS = 1 if QUICK else 3
DURATION = "3s" if QUICK else "10s"
BIG_SIZE = (256 if QUICK else 2048) * 1024 * 1024
IDLE = 1000
SEQUENTIAL = 200
SERVER_CPU, LOAD_CPU = "0", "1"
USER, PASSWORD = "bench", "s3cret-bench"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=15.0):
    end = time.time() + limit
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def server_pid(proc):
    """The process that serves: nginx's single worker, or tarvelo itself."""
    try:
        children = open(f"/proc/{proc.pid}/task/{proc.pid}/children").read().split()
        if children:
            return int(children[0])
    except OSError:
        pass
    return proc.pid


def listen_overflows():
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for head, vals in zip(lines[::2], lines[1::2]):
        if head.startswith("TcpExt:"):
            table = dict(zip(head.split()[1:], vals.split()[1:]))
            return int(table.get("ListenOverflows", 0))
    return 0


class Server:
    def __init__(self, name, argv, port, env=None):
        self.name, self.port = name, port
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPU] + argv, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        if not wait_port(port):
            self.stop()
            raise RuntimeError(f"{name} did not start on port {port}")
        time.sleep(0.3)
        self.pid = server_pid(self.proc)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def wrk(url, headers=()):
    argv = ["taskset", "-c", LOAD_CPU, "wrk", "-t1", "-c50", "-d" + DURATION, "--latency",
            "-H", "Connection: close"]
    for h in headers:
        argv += ["-H", h]
    out = subprocess.run(argv + [url], capture_output=True, text=True, timeout=120).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    if errors or socket_errors:
        print(f"  note: {url}: {errors.group(0) if errors else ''} {socket_errors.group(0) if socket_errors else ''}")
    return rps, p99


def median_wrk(url, headers=()):
    runs = [wrk(url, headers) for _ in range(RUNS)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def download(server):
    """One big download with curl: MB/s and the server's RSS growth (KiB) during it."""
    before = rss_kib(server.pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(server.pid))
            time.sleep(0.02)

    t = threading.Thread(target=sample)
    t.start()
    out = subprocess.run(["taskset", "-c", LOAD_CPU, "curl", "-s", "-o", "/dev/null", "-w",
                          "%{speed_download} %{size_download}", server.url("big.bin")],
                         capture_output=True, text=True, timeout=600).stdout.split()
    done.set()
    t.join()
    speed, size = float(out[0]), int(out[1])
    if size != BIG_SIZE:
        print(f"  note: {server.name} sent {size} of {BIG_SIZE} bytes")
    return speed / 1e6, peak[0] - before


def idle_connections(server):
    """Holds IDLE idle connections; returns (RSS growth KiB, GETs that succeeded)."""
    time.sleep(0.5)
    before = rss_kib(server.pid)
    held = []
    for _ in range(IDLE):
        s = socket.socket()
        s.settimeout(10)
        s.connect(("127.0.0.1", server.port))
        held.append(s)
    time.sleep(1.0)
    during = rss_kib(server.pid)
    ok = 0
    for _ in range(SEQUENTIAL):
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
                c.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(b"HTTP/1.1 200") and len(data) > 1024:
                    ok += 1
        except OSError:
            pass
    for s in held:
        s.close()
    return during - before, ok


def nginx_conf(work, root, port):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    return conf


def tarvelo_settings(work, name, history, restricted, exe, root):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(b"[httpservercfg]\r\nrootpath=" + root.encode() + b"\r\nlistardir=0\r\n" +
                b"usarusers=" + (b"1" if restricted else b"0") + b"\r\nhistorial=" + (b"1" if history else b"0") + b"\r\n")
    if restricted:
        subprocess.run([exe, "--settings", path, "--add-user", USER], input=PASSWORD + "\n", text=True,
                       check=True, capture_output=True, timeout=60)
    return path


def main():
    exe = os.path.abspath(sys.argv[1])
    os.environ.pop("http_proxy", None)
    try:
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    except (ValueError, OSError):
        pass
    work = tempfile.mkdtemp(prefix="tarvelo-bench-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    with open(os.path.join(root, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(root, "100k.bin"), "wb") as f:
        f.write(os.urandom(100 * 1024))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(BIG_SIZE)

    overflow_start = listen_overflows()
    rows = []
    auth = "Authorization: Basic " + __import__("base64").b64encode(f"{USER}:{PASSWORD}".encode()).decode()

    def run_pair(label, tarvelo_argv, figure):
        port_t, port_n = free_port(), free_port()
        t = Server("tarvelo", tarvelo_argv(port_t), port_t)
        try:
            ft = figure(t)
        finally:
            t.stop()
        n = Server("nginx", ["nginx", "-c", nginx_conf(work, root, port_n)], port_n)
        try:
            fn = figure(n)
        finally:
            n.stop()
        return ft, fn

    def tarvelo(settings):
        return lambda port: [exe, "--headless", "--settings", settings, "--root", root, "--port", str(port)]

    plain = tarvelo_settings(work, "plain.ini", False, False, exe, root)
    history = tarvelo_settings(work, "history.ini", True, False, exe, root)
    restricted = tarvelo_settings(work, "restricted.ini", False, True, exe, root)

    for name in ("1k.bin", "100k.bin"):
        print(f"[a] new connection per request, {name}", flush=True)
        (rt, pt), (rn, pn) = run_pair(name, tarvelo(plain), lambda s: median_wrk(s.url(name)))
        rows.append((f"{name} requests/s", rt, rn, True))
        rows.append((f"{name} p99 latency ms", pt, pn, False))

    print("[b] one big download", flush=True)
    (st, mt), (sn, mn) = run_pair("big", tarvelo(plain), download)
    rows.append((f"{BIG_SIZE >> 20} MiB download MB/s", st, sn, True))
    rows.append(("download RSS growth KiB", mt, mn, False))

    print(f"[c] {IDLE} idle connections", flush=True)
    (it, okt), (in_, okn) = run_pair("idle", tarvelo(plain), idle_connections)
    rows.append((f"{IDLE} idle: RSS growth KiB", it, in_, False))
    rows.append((f"{IDLE} idle: GETs ok of {SEQUENTIAL}", okt, okn, True))

    print("[d] restricted access with a valid user (Tarvelo only)", flush=True)
    port = free_port()
    s = Server("tarvelo", tarvelo(restricted)(port), port)
    try:
        r_auth, _ = median_wrk(s.url("1k.bin"), [auth])
    finally:
        s.stop()
    open_rate = rows[0][1]
    rows.append(("restricted 1k requests/s (vs open)", r_auth, open_rate, True))

    print("[e] history on, lines to /dev/null (Tarvelo only)", flush=True)
    for name, index in (("1k.bin", 0), ("100k.bin", 2)):
        port = free_port()
        s = Server("tarvelo", tarvelo(history)(port), port)
        try:
            r_hist, _ = median_wrk(s.url(name))
        finally:
            s.stop()
        rows.append((f"history on {name} requests/s (vs off)", r_hist, rows[index][1], True))

    overflows = listen_overflows() - overflow_start
    print()
    print(f"{'figure':42} {'tarvelo':>12} {'reference':>12} {'ratio':>7}")
    for label, a, b, _ in rows:
        ratio = a / b if b else float("nan")
        print(f"{label:42} {a:12.1f} {b:12.1f} {ratio:7.2f}")
    print(f"{'listen-queue overflows in this run':42} {overflows:12d}")
    print("reference: nginx (1 worker, sendfile, no access log, no keep-alive), except the "
          "restricted and history rows, whose reference is Tarvelo's own open-access, history-off rate")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
