#!/usr/bin/env python3
"""Tarvelo against nginx, side by side in one run, on loopback.

Both servers are pinned to CPU 0 and the load generators to CPU 1. Every figure is the
median of RUNS runs, each bounded in time. Prints one table with the ratio Tarvelo/nginx.
Usage: bench/bench.py TARVELO_BINARY [--quick]
"""
import base64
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
        self.overflows = 0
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
    """One wrk run: (requests/s, p99 ms, failed requests: non-2xx/3xx answers plus socket errors)."""
    argv = ["taskset", "-c", LOAD_CPU, "wrk", "-t1", "-c50", "-d" + DURATION, "--latency",
            "-H", "Connection: close"]
    for h in headers:
        argv += ["-H", h]
    out = subprocess.run(argv + [url], capture_output=True, text=True, timeout=120).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    failed = 0
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        failed += int(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        # A read error is how wrk sees the server's close after each answer; not a failure.
        failed += int(m.group(1)) + int(m.group(3)) + int(m.group(4))
    return rps, p99, failed


def warm_up(server, url, headers=()):
    """One request before the timed runs: what a server does once (a first password check,
    which is then remembered, or opening its log) is not what the rate is about."""
    path = "/" + url.split("/", 3)[3]
    extra = "".join(h + "\r\n" for h in headers)
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as c:
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{extra}\r\n".encode())
        while c.recv(65536):
            pass


def interleaved_wrk(targets):
    """targets: {key: (server, url, headers)}. Runs wrk RUNS times on each, taking the
    targets in turn, so a change of load on the machine touches every one alike.
    Returns {key: (median requests/s, median p99 ms, failed requests in all runs)}."""
    runs = {key: [] for key in targets}
    for server, url, headers in targets.values():
        warm_up(server, url, headers)
    for _ in range(RUNS):
        for key, (server, url, headers) in targets.items():
            before = listen_overflows()
            runs[key].append(wrk(url, headers))
            server.overflows += listen_overflows() - before
    return {key: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs),
                  sum(r[2] for r in rs)) for key, rs in runs.items()}


def warm_file(path):
    """Reads a file once, so its pages are cached before either server is timed on it
    (the first reader of a sparse file pays for filling the cache)."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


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


def in_private_network():
    """Re-runs this script in a network namespace of its own (loopback only), so the
    listen-queue overflow counter counts this run's servers and nothing else on the machine."""
    if os.environ.get("TARVELO_BENCH_NETNS") or not shutil.which("unshare"):
        return False
    env = dict(os.environ, TARVELO_BENCH_NETNS="1")
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        return False
    script = "ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec \"$@\""
    rc = subprocess.run(["unshare", "-n", "sh", "-c", script, "sh", sys.executable] + sys.argv, env=env).returncode
    sys.exit(rc)


def main():
    in_private_network()
    exe = os.path.abspath(sys.argv[1])
    os.environ.pop("http_proxy", None)
    try:
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    except (ValueError, OSError):
        pass
    work = tempfile.mkdtemp(prefix="tarvelo-bench-")
    os.chmod(work, 0o755)  # nginx's worker runs as an unprivileged user and must read the root
    root = os.path.join(work, "root")
    os.makedirs(root, mode=0o755)
    with open(os.path.join(root, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(root, "100k.bin"), "wb") as f:
        f.write(os.urandom(100 * 1024))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(BIG_SIZE)
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)

    overflow_start = listen_overflows()
    rows = []  # (label, tarvelo, reference, failures or None)
    auth = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    servers = []

    def start(name, argv):
        port = free_port()
        s = Server(name, argv(port), port)
        servers.append(s)
        return s

    def tarvelo(settings):
        return lambda port: [exe, "--headless", "--settings", settings, "--root", root, "--port", str(port)]

    def nginx(port):
        return ["nginx", "-c", nginx_conf(work, root, port)]

    def one_at_a_time(figure, *argvs):
        """figure(server) on each server in turn, each alone on the machine."""
        results = []
        for name, argv in argvs:
            s = start(name, argv)
            try:
                before = listen_overflows()
                results.append(figure(s))
                s.overflows += listen_overflows() - before
            finally:
                s.stop()
        return results

    plain = tarvelo_settings(work, "plain.ini", False, False, exe, root)
    history = tarvelo_settings(work, "history.ini", True, False, exe, root)
    restricted = tarvelo_settings(work, "restricted.ini", False, True, exe, root)

    try:
        print("[a] new connection per request; [d] restricted access; [e] history on", flush=True)
        t = start("tarvelo", tarvelo(plain))
        n = start("nginx", nginx)
        r = start("tarvelo restricted", tarvelo(restricted))
        h = start("tarvelo history", tarvelo(history))
        for name in ("1k.bin", "100k.bin"):
            targets = {"t": (t, t.url(name), ()), "n": (n, n.url(name), ())}
            if name == "1k.bin":
                targets["r"] = (r, r.url(name), (auth,))
            targets["h"] = (h, h.url(name), ())
            res = interleaved_wrk(targets)
            rows.append((f"{name} requests/s", res["t"][0], res["n"][0], res["t"][2], res["n"][2]))
            rows.append((f"{name} p99 latency ms", res["t"][1], res["n"][1], None, None))
            if "r" in res:
                rows.append(("[d] restricted 1k.bin requests/s (vs open)", res["r"][0], res["t"][0], res["r"][2], None))
            rows.append((f"[e] history on {name} requests/s (vs off)", res["h"][0], res["t"][0], res["h"][2], None))
        for s in (t, n, r, h):
            s.stop()

        print("[b] one big download", flush=True)
        warm_file(os.path.join(root, "big.bin"))
        t = start("tarvelo", tarvelo(plain))
        n = start("nginx", nginx)
        got = {t: [], n: []}
        for _ in range(RUNS):
            for srv in (t, n):
                got[srv].append(download(srv))
        (st, mt), (sn, mn) = [(statistics.median(g[0] for g in got[srv]), max(g[1] for g in got[srv]))
                              for srv in (t, n)]
        for srv in (t, n):
            srv.stop()
        rows.append((f"{BIG_SIZE >> 20} MiB download MB/s (median)", st, sn, None, None))
        rows.append(("download RSS growth KiB (largest)", mt, mn, None, None))

        print(f"[c] {IDLE} idle connections", flush=True)
        (it, okt), (in_, okn) = one_at_a_time(idle_connections, ("tarvelo", tarvelo(plain)), ("nginx", nginx))
        rows.append((f"{IDLE} idle: RSS growth KiB", it, in_, None, None))
        rows.append((f"{IDLE} idle: GETs ok of {SEQUENTIAL}", okt, okn, SEQUENTIAL - okt, SEQUENTIAL - okn))
    finally:
        for s in servers:
            s.stop()

    overflows_t = sum(s.overflows for s in servers if s.name.startswith("tarvelo"))
    overflows_n = sum(s.overflows for s in servers if s.name == "nginx")
    overflows = listen_overflows() - overflow_start
    print()
    print(f"load average at the end: {open('/proc/loadavg').read().split()[0]}; "
          f"{RUNS} run(s) of {DURATION} per wrk figure, median")
    print(f"{'figure':44} {'tarvelo':>11} {'reference':>11} {'ratio':>7}  failed")
    for label, a, b, fa, fb in rows:
        ratio = a / b if b else float("nan")
        failed = "" if fa is None else f"{fa}" + ("" if fb is None else f" / {fb}")
        print(f"{label:44} {a:11.1f} {b:11.1f} {ratio:7.2f}  {failed}")
    print(f"{'listen-queue overflows (tarvelo, nginx)':44} {overflows_t:11d} {overflows_n:11d}")
    print(f"{'listen-queue overflows, whole run':44} {overflows:11d}")
    print("reference: nginx (1 worker, sendfile, no access log, no keep-alive), except the [d] and [e]\n"
          "rows, whose reference is Tarvelo's own open-access, history-off rate in the same runs;\n"
          "failed: non-2xx/3xx answers and connect/write/timeout errors, tarvelo / reference")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
