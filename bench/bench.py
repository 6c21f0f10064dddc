#!/usr/bin/env python3
"""Tarvelo against nginx, side by side in one run, on loopback.

Most rows pin both servers to CPU 0 and the load generators to CPU 1; the rows marked
"all cores" pin nothing (nginx with one worker per core), as a desktop server runs. Every
figure is the median of RUNS runs, with the spread (min-max) beside it; the runs of the
servers alternate, so a change of load on the machine touches each alike. Every run is
bounded in time. Prints one table with the ratio Tarvelo/nginx.
Usage: bench/bench.py TARVELO_BINARY [--quick] [--only LETTERS]
  --only ah: only the row groups [a] and [h] of the table (with [d] and [e], which share
  their runs), for a look at some figures while changing the code.
  [i] sharing: an upload by curl -T (nginx with dav_methods PUT), a folder as .zip against
  one file of the same bytes, and a listing of LISTED entries (nginx's autoindex).
  [s] a side request's wait while 1,000 slow clients arrive at once and trickle their
  headers (bench/slow_clients.py).
"""
import base64
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

QUICK = "--quick" in sys.argv
ONLY = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv[:-1] else "abcdefghisx"
RUNS = 1 if QUICK else 5
DURATION = "3s" if QUICK else "10s"
BIG_SIZE = (256 if QUICK else 2048) * 1024 * 1024
CROWD, CROWD_SIZE = 50, 10 * 1024 * 1024
IDLE = 1000
SEQUENTIAL = 200
COUNTED = 2000  # sequential new connections whose system calls are counted
UPLOAD_SIZE = (256 if QUICK else 1024) * 1024 * 1024
ZIP_PARTS = 8  # the folder of BIG_SIZE bytes made into a .zip holds this many files
LISTED = 10000
LISTINGS = 20  # timed listings of each server per run
SERVER_CPU, LOAD_CPU = "0", "1"
USER, PASSWORD = "bench", "s3cret-bench"
MiB = 1024 * 1024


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


def children(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(k) for k in f.read().split()]
    except OSError:
        pass
    return kids


def process_tree(pid):
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += children(p)
    return tree


def listen_overflows():
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for head, vals in zip(lines[::2], lines[1::2]):
        if head.startswith("TcpExt:"):
            table = dict(zip(head.split()[1:], vals.split()[1:]))
            return int(table.get("ListenOverflows", 0))
    return 0


def pinned(cpu, argv):
    return argv if cpu is None else ["taskset", "-c", cpu] + argv


class Server:
    def __init__(self, name, argv, port, cpu=SERVER_CPU, tls=None):
        self.name, self.port, self.tls = name, port, tls
        self.overflows = 0
        self.proc = subprocess.Popen(pinned(cpu, argv), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_port(port):
            self.stop()
            raise RuntimeError(f"{name} did not start on port {port}")
        time.sleep(0.3)
        # The process that serves: nginx's (first) worker, or tarvelo itself.
        self.pid = (children(self.proc.pid) or [self.proc.pid])[0]

    def url(self, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}/{path}"

    def processes(self):
        return process_tree(self.proc.pid)

    def rss_kib(self, processes=None):
        """Resident memory of every process of the server (nginx's master and workers)."""
        return sum(rss_kib(p) for p in processes or self.processes())

    def connect(self, timeout=30):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if self.tls:
            c = self.tls.wrap_socket(c, server_hostname="127.0.0.1")
        return c

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class PeakMemory:
    """Samples a server's resident memory while a block runs: peak and growth, KiB."""

    def __init__(self, server):
        self.server = server

    def __enter__(self):
        # Found once: walking a process of many threads at every sample would cost the
        # server being measured more than the other.
        self.processes = self.server.processes()
        self.before = self.peak = self.server.rss_kib(self.processes)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()
        return self

    def sample(self):
        while not self.done.is_set():
            self.peak = max(self.peak, self.server.rss_kib(self.processes))
            time.sleep(0.02)

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, self.server.rss_kib(self.processes))
        self.growth = self.peak - self.before


def cpu_seconds(server):
    """User and system CPU the server's processes have used so far, all their threads."""
    ticks = 0
    for pid in server.processes():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])   # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def voluntary_switches(server):
    """Voluntary context switches of the server's threads alive now (a thread that has ended
    takes its own with it; both servers keep their threads under a steady load)."""
    total = 0
    for pid in server.processes():
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
        except OSError:
            pass
    return total


def wrk(url, headers=(), cpu=LOAD_CPU):
    """One wrk run: (requests/s, p99 ms, failed requests: non-2xx/3xx answers plus socket errors,
    requests answered)."""
    argv = pinned(cpu, ["wrk", "-t1", "-c50", "-d" + DURATION, "--latency", "-H", "Connection: close"])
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
    done = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, p99, failed, done


def get(server, path, headers=()):
    """One GET on a new connection; the whole answer as bytes."""
    extra = "".join(h + "\r\n" for h in headers)
    data = b""
    with server.connect() as c:
        c.sendall(f"GET /{path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{extra}\r\n".encode())
        while chunk := c.recv(65536):
            data += chunk
    return data


def warm_up(server, url, headers=()):
    """One request before the timed runs: what a server does once (a first password check,
    which is then remembered, or opening its log) is not what the rate is about."""
    get(server, url.split("/", 3)[3], headers)


def interleaved_wrk(targets, cpu=LOAD_CPU):
    """targets: {key: (server, url, headers)}. Runs wrk RUNS times on each, taking the
    targets in turn. Returns {key: ([requests/s], [p99 ms], failed requests in all runs,
    [server CPU us per request], [voluntary switches per request])}."""
    runs = {key: [] for key in targets}
    for server, url, headers in targets.values():
        warm_up(server, url, headers)
    for _ in range(RUNS):
        for key, (server, url, headers) in targets.items():
            before, cpu_before = listen_overflows(), cpu_seconds(server)
            switches_before = voluntary_switches(server)
            rps, p99, failed, done = wrk(url, headers, cpu)
            used = cpu_seconds(server) - cpu_before
            switches = voluntary_switches(server) - switches_before
            runs[key].append((rps, p99, failed, used * 1e6 / max(done, 1), switches / max(done, 1)))
            server.overflows += listen_overflows() - before
    return {key: ([r[0] for r in rs], [r[1] for r in rs], sum(r[2] for r in rs), [r[3] for r in rs],
                  [r[4] for r in rs])
            for key, rs in runs.items()}


def warm_file(path):
    """Reads a file once, so its pages are cached before either server is timed on it
    (the first reader of a sparse file pays for filling the cache)."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def download(server, cafile=None):
    """One big download with curl: (MB/s, the server's RSS growth KiB during it)."""
    argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}"]
    if cafile:
        argv += ["--cacert", cafile]
    with PeakMemory(server) as mem:
        out = subprocess.run(pinned(LOAD_CPU, argv + [server.url("big.bin")]),
                             capture_output=True, text=True, timeout=900).stdout.split()
    speed, size = float(out[0]), int(out[1])
    if size != BIG_SIZE:
        print(f"  note: {server.name} sent {size} of {BIG_SIZE} bytes")
    return speed / 1e6, mem.growth


def crowd_download(server):
    """CROWD clients each fetch CROWD_SIZE at once (one curl, a connection each).
    Returns (total MB/s, peak RSS KiB, RSS growth KiB, transfers that failed)."""
    argv = ["curl", "-s", "--no-progress-meter", "--parallel", "--parallel-immediate", "--parallel-max", str(CROWD),
            "--max-time", "120", "-w", "%{http_code} %{size_download}\\n"]
    for _ in range(CROWD):
        argv += ["-o", "/dev/null", server.url("10m.bin")]
    with PeakMemory(server) as mem:
        start = time.monotonic()
        out = subprocess.run(argv, capture_output=True, text=True, timeout=180).stdout
        took = time.monotonic() - start
    done = [line.split() for line in out.splitlines() if line.strip()]
    ok = sum(1 for code, size in done if code == "200" and int(size) == CROWD_SIZE)
    total = sum(int(size) for _, size in done)
    return total / took / 1e6, mem.peak, mem.growth, CROWD - ok


def spread_source(i):
    """The loopback address of the ith of many connections, 100 to an address: the server
    holds at most 128 from one."""
    return f"127.0.{1 + i // 100 // 250}.{1 + i // 100 % 250}"


def idle_connections(server):
    """Holds IDLE idle connections, from many loopback addresses; returns (RSS growth KiB,
    GETs from 127.0.0.1 that succeeded)."""
    time.sleep(0.5)
    before = rss_kib(server.pid)
    held = []
    for i in range(IDLE):
        s = socket.socket()
        s.settimeout(10)
        s.bind((spread_source(i), 0))
        s.connect(("127.0.0.1", server.port))
        held.append(s)
    time.sleep(1.0)
    during = rss_kib(server.pid)
    ok = 0
    for _ in range(SEQUENTIAL):
        try:
            data = get(server, "1k.bin")
            if data.startswith(b"HTTP/1.1 200") and len(data) > 1024:
                ok += 1
        except OSError:
            pass
    for s in held:
        s.close()
    return during - before, ok


def count_system_calls(server, work):
    """COUNTED sequential GETs of 1k.bin on new connections with strace on every thread of
    every process of the server. Returns ({system call: (calls, failed calls) per request},
    failed GETs)."""
    out = os.path.join(work, f"strace-{server.port}.txt")
    processes = server.processes()
    argv = ["strace", "-f", "-c", "-o", out]
    for pid in processes:
        argv += ["-p", str(pid)]
    warm_up(server, server.url("1k.bin"))
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # strace says "attached" once for each process it holds (with all its threads).
    attached = threading.Semaphore(0)
    said = []

    def read_errors():
        for line in tracer.stderr:
            said.append(line)
            if "attached" in line:
                attached.release()

    reader = threading.Thread(target=read_errors)
    reader.start()
    for _ in processes:
        if not attached.acquire(timeout=10):
            break
    failed = 0
    try:
        for _ in range(COUNTED):
            try:
                data = get(server, "1k.bin")
                failed += not (data.startswith(b"HTTP/1.1 200") and len(data) > 1024)
            except OSError:
                failed += 1
    finally:
        tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
        reader.join()
    if tracer.returncode not in (0, -signal.SIGINT) and not os.path.getsize(out):
        raise RuntimeError(f"strace on {server.name} failed: {''.join(said[-3:]).strip()}")
    calls = {}
    with open(out) as f:
        for line in f:
            cols = line.split()
            # "% time  seconds  usecs/call  calls  [errors]  syscall"
            if len(cols) >= 5 and re.fullmatch(r"[\d.]+", cols[0]) and cols[-1] != "total":
                errors = int(cols[4]) if len(cols) == 6 else 0
                calls[cols[-1]] = (int(cols[3]) / COUNTED, errors / COUNTED)
    return calls, failed


def upload(server, local, target):
    """One curl -T of a local file: (MB/s, peak RSS KiB of the server during it, HTTP status)."""
    argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_upload} %{size_upload} %{http_code}",
            "-T", local, server.url(target)]
    with PeakMemory(server) as mem:
        out = subprocess.run(pinned(LOAD_CPU, argv), capture_output=True, text=True, timeout=900).stdout.split()
    speed, size, code = float(out[0]), int(out[1]), out[2]
    if size != os.path.getsize(local) or code not in ("200", "201", "204"):
        print(f"  note: {server.name} took {size} bytes, answered {code}")
    return speed / 1e6, mem.peak, code


def fetch(server, path):
    """One download with curl: (MB/s, bytes)."""
    argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", server.url(path)]
    out = subprocess.run(pinned(LOAD_CPU, argv), capture_output=True, text=True, timeout=900).stdout.split()
    return float(out[0]) / 1e6, int(out[1])


def timed_get(server, path):
    """One GET on a new connection: (ms until the whole answer arrived, body bytes, status line)."""
    start = time.perf_counter()
    data = get(server, path)
    took = (time.perf_counter() - start) * 1000
    head, _, body = data.partition(b"\r\n\r\n")
    return took, len(body), head.split(b"\r\n", 1)[0].decode(errors="replace")


def sharing_nginx_conf(work, root, port):
    """nginx taking PUT into its root and listing folders, as the sharing rows compare."""
    conf = os.path.join(work, f"nginx-share-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {work}/nginx-{port}.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  client_body_temp_path {root}/.nginx-body;
  client_max_body_size 0;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {root}; autoindex on; dav_methods PUT; }}
}}
""")
    return conf


def caddy_conf(work, root, port):
    """Caddy's file server on 127.0.0.1 alone: no admin endpoint, no automatic HTTPS, no
    access log (its default), its state inside the work folder."""
    conf = os.path.join(work, f"Caddyfile-{port}")
    with open(conf, "w") as f:
        f.write(f"""{{
  admin off
  auto_https off
  storage file_system {work}/caddy
}}
http://127.0.0.1:{port} {{
  bind 127.0.0.1
  root * {root}
  file_server
}}
""")
    return conf


def make_certificate(work):
    """A self-signed ECDSA P-256 pair for 127.0.0.1 and localhost."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o644)  # nginx reads it as root at start, but the run's folder is private anyway
    return cert, key


def nginx_conf(work, root, port, workers="1", tls=None, extra=""):
    """tls: (certificate, key, with the kernel TLS option) or None; extra: inside the server block."""
    conf = os.path.join(work, f"nginx-{port}.conf")
    listen = f"listen 127.0.0.1:{port}"
    ssl_lines = ""
    if tls:
        cert, key, ktls = tls
        listen += " ssl"
        ssl_lines = (f"ssl_certificate {cert}; ssl_certificate_key {key}; ssl_protocols TLSv1.2 TLSv1.3;" +
                     (" ssl_conf_command Options KTLS;" if ktls else ""))
    with open(conf, "w") as f:
        f.write(f"""worker_processes {workers};
daemon off;
pid {work}/nginx-{port}.pid;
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
  server {{ {listen}; root {root}; {ssl_lines} {extra} }}
}}
""")
    return conf


def nginx_takes_ktls(work, root, cert, key):
    conf = nginx_conf(work, root, free_port(), tls=(cert, key, True))
    return subprocess.run(["nginx", "-t", "-c", conf], capture_output=True, timeout=60).returncode == 0


def kernel_tls_sends():
    """Connections that sent through kernel TLS so far in this network namespace, or None."""
    try:
        with open("/proc/net/tls_stat") as f:
            stats = dict(line.split() for line in f if line.strip())
        return int(stats.get("TlsTxSw", 0)) + int(stats.get("TlsTxDevice", 0))
    except OSError:
        return None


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


class Row:
    """One figure: Tarvelo's values and the reference's, each shown as median (or, with
    take=max, the largest) and spread."""

    def __init__(self, label, ours, ref, failed=None, ref_failed=None, take=statistics.median):
        self.label, self.ours, self.ref = label, list(ours), list(ref)
        self.failed, self.ref_failed, self.take = failed, ref_failed, take

    @staticmethod
    def number(v):
        return f"{v:.0f}" if abs(v) >= 100 else f"{v:.2f}" if abs(v) < 10 else f"{v:.1f}"

    def cells(self, values):
        if not values:
            return "-", ""
        value = self.take(values)
        spread = f"{self.number(min(values))}-{self.number(max(values))}" if len(values) > 1 else ""
        return self.number(value), spread

    def line(self):
        (a, sa), (b, sb) = self.cells(self.ours), self.cells(self.ref)
        ratio = f"{self.take(self.ours) / self.take(self.ref):.2f}" if self.ours and self.ref and self.take(self.ref) else ""
        failed = "" if self.failed is None else f"{self.failed}" + ("" if self.ref_failed is None else f" / {self.ref_failed}")
        return f"{self.label:46} {a:>9} {sa:>13} {b:>9} {sb:>13} {ratio:>6}  {failed}"


TABLE_HEAD = f"{'figure':46} {'tarvelo':>9} {'spread':>13} {'reference':>9} {'spread':>13} {'ratio':>6}  failed"


class PrintedRows(list):
    """The rows of the table, each printed as soon as it is measured: a crash or a stop
    later in the run loses none of them. The whole table is printed again at the end."""

    def append(self, row):
        if not self:
            print(TABLE_HEAD, flush=True)
        print(row.line(), flush=True)
        super().append(row)


def main():
    in_private_network()
    cores = os.cpu_count()
    load_start = " ".join(open("/proc/loadavg").read().split()[:3])
    exe = os.path.abspath(sys.argv[1])
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(proxy, None)
    try:
        import resource
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    attack_lines = []  # group [x], printed after the main table when it ran
    work = tempfile.mkdtemp(prefix="tarvelo-bench-")
    os.chmod(work, 0o755)  # nginx's worker runs as an unprivileged user and must read the root
    root = os.path.join(work, "root")
    os.makedirs(root, mode=0o755)
    with open(os.path.join(root, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(root, "100k.bin"), "wb") as f:
        f.write(os.urandom(100 * 1024))
    with open(os.path.join(root, "10m.bin"), "wb") as f:
        f.write(os.urandom(CROWD_SIZE))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(BIG_SIZE)
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)

    helped = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=60)
    has_tls = "--tls-cert" in helped.stdout + helped.stderr

    overflow_start = listen_overflows()
    rows, notes = PrintedRows(), []
    auth = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    servers = []
    calls = {}

    def start(name, argv, cpu=SERVER_CPU, tls=None):
        port = free_port()
        s = Server(name, argv(port), port, cpu, tls)
        servers.append(s)
        return s

    def tarvelo(settings, *extra):
        # Loopback only: a server listening on every address has twice lost a run to a
        # leftover socket of another program on the same port.
        return lambda port: [exe, "--headless", "--settings", settings, "--root", root, "--port", str(port),
                             "--bind", "127.0.0.1", *extra]

    def nginx(workers="1", tls=None):
        return lambda port: ["nginx", "-c", nginx_conf(work, root, port, workers, tls)]

    # Caddy beside nginx where it is installed (pinned like the others: its runtime then
    # takes one core).
    os.environ.setdefault("XDG_DATA_HOME", os.path.join(work, "caddy"))
    os.environ.setdefault("XDG_CONFIG_HOME", os.path.join(work, "caddy"))
    has_caddy = shutil.which("caddy") is not None

    def caddy():
        return lambda port: ["caddy", "run", "--adapter", "caddyfile", "--config", caddy_conf(work, root, port)]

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

    def downloads(t, n, cafile=None):
        """RUNS big downloads from each, alternating: ([MB/s], [growth KiB]) per server."""
        got = {t: [], n: []}
        for _ in range(RUNS):
            for srv in (t, n):
                got[srv].append(download(srv, cafile))
        return [([g[0] for g in got[srv]], [g[1] for g in got[srv]]) for srv in (t, n)]

    plain = tarvelo_settings(work, "plain.ini", False, False, exe, root)
    history = tarvelo_settings(work, "history.ini", True, False, exe, root)
    restricted = tarvelo_settings(work, "restricted.ini", False, True, exe, root)

    try:
        if any(group in ONLY for group in "ade"):
            print("[a] new connection per request; [d] restricted access; [e] history on", flush=True)
            t = start("tarvelo", tarvelo(plain))
            n = start("nginx", nginx())
            r = start("tarvelo restricted", tarvelo(restricted))
            h = start("tarvelo history", tarvelo(history))
            c = start("caddy", caddy()) if has_caddy else None
            for name in ("1k.bin", "100k.bin"):
                targets = {"t": (t, t.url(name), ()), "n": (n, n.url(name), ())}
                if c:
                    targets["c"] = (c, c.url(name), ())
                if name == "1k.bin":
                    targets["r"] = (r, r.url(name), (auth,))
                targets["h"] = (h, h.url(name), ())
                res = interleaved_wrk(targets)
                rows.append(Row(f"{name} requests/s", res["t"][0], res["n"][0], res["t"][2], res["n"][2]))
                rows.append(Row(f"{name} p99 latency ms", res["t"][1], res["n"][1]))
                rows.append(Row(f"{name} server CPU us per request", res["t"][3], res["n"][3]))
                rows.append(Row(f"{name} voluntary switches per request", res["t"][4], res["n"][4]))
                if "r" in res:
                    rows.append(Row("[d] restricted 1k.bin requests/s (vs open)", res["r"][0], res["t"][0], res["r"][2]))
                rows.append(Row(f"[e] history on {name} requests/s (vs off)", res["h"][0], res["t"][0], res["h"][2]))
                if c:
                    rows.append(Row(f"[a] {name} requests/s (vs caddy)", res["t"][0], res["c"][0], res["t"][2],
                                    res["c"][2]))
                    rows.append(Row(f"[a] {name} server CPU us per request (vs caddy)", res["t"][3], res["c"][3]))
                    rows.append(Row(f"[a] {name} voluntary switches per request (vs caddy)", res["t"][4],
                                    res["c"][4]))
            for s in (t, n, r, h, c):
                if s:
                    s.stop()

        if "f" in ONLY:
            print(f"[f] system calls over {COUNTED} sequential new connections (strace -f -c)", flush=True)
            t = start("tarvelo", tarvelo(plain))
            n = start("nginx", nginx())
            counts = {t.name: [], n.name: []}
            for _ in range(RUNS):
                for s in (t, n):
                    got, failed = count_system_calls(s, work)
                    counts[s.name].append(got)
                    if failed:
                        notes.append(f"{s.name}: {failed} of the {COUNTED} counted GETs failed")
            rows.append(Row("[f] system calls per 1k.bin request",
                            *[[sum(c for c, _ in got.values()) for got in counts[name]] for name in ("tarvelo", "nginx")]))
            for name, runs in counts.items():
                names = set().union(*runs)
                calls[name] = {k: (statistics.median(r.get(k, (0, 0))[0] for r in runs),
                                   statistics.median(r.get(k, (0, 0))[1] for r in runs)) for k in names}
            for s in (t, n):
                s.stop()

        if "b" in ONLY:
            print("[b] one big download", flush=True)
            warm_file(os.path.join(root, "big.bin"))
            t = start("tarvelo", tarvelo(plain))
            n = start("nginx", nginx())
            (st, mt), (sn, mn) = downloads(t, n)
            for srv in (t, n):
                srv.stop()
            rows.append(Row(f"{BIG_SIZE >> 20} MiB download MB/s", st, sn))
            rows.append(Row("download RSS growth KiB (largest)", mt, mn, take=max))

        if "g" in ONLY:
            print("[g] all cores, nothing pinned: new connection per request; "
                  f"{CROWD} clients downloading {CROWD_SIZE >> 20} MiB each at once", flush=True)
            warm_file(os.path.join(root, "10m.bin"))
            t = start("tarvelo all cores", tarvelo(plain), cpu=None)
            n = start("nginx", nginx("auto"), cpu=None)
            res = interleaved_wrk({"t": (t, t.url("1k.bin"), ()), "n": (n, n.url("1k.bin"), ())}, cpu=None)
            rows.append(Row("[g] all cores 1k.bin requests/s", res["t"][0], res["n"][0], res["t"][2], res["n"][2]))
            rows.append(Row("[g] all cores 1k.bin p99 latency ms", res["t"][1], res["n"][1]))
            rows.append(Row("[g] all cores 1k.bin server CPU us per request", res["t"][3], res["n"][3]))
            crowd = {t: [], n: []}
            for _ in range(RUNS):
                for srv in (t, n):
                    crowd[srv].append(crowd_download(srv))
            ct, cn = crowd[t], crowd[n]
            rows.append(Row(f"[g] {CROWD} x {CROWD_SIZE >> 20} MiB at once: total MB/s", [c[0] for c in ct],
                            [c[0] for c in cn], sum(c[3] for c in ct), sum(c[3] for c in cn)))
            rows.append(Row(f"[g] {CROWD} x {CROWD_SIZE >> 20} MiB: peak RSS KiB (largest)", [c[1] for c in ct],
                            [c[1] for c in cn], take=max))
            rows.append(Row(f"[g] {CROWD} x {CROWD_SIZE >> 20} MiB: RSS growth KiB (largest)", [c[2] for c in ct],
                            [c[2] for c in cn], take=max))
            for srv in (t, n):
                srv.stop()

        if "h" in ONLY:
            if not has_tls:
                notes.append("TLS rows skipped: this tarvelo's --help does not mention --tls-cert")
            else:
                print("[h] over TLS: new connection per request; one big download", flush=True)
                cert, key = make_certificate(work)
                ktls = nginx_takes_ktls(work, root, cert, key)
                context = ssl.create_default_context(cafile=cert)
                ktls_before = kernel_tls_sends()
                t = start("tarvelo tls", tarvelo(plain, "--tls-cert", cert, "--tls-key", key), tls=context)
                n = start("nginx", nginx(tls=(cert, key, ktls)), tls=context)
                res = interleaved_wrk({"t": (t, t.url("1k.bin"), ()), "n": (n, n.url("1k.bin"), ())})
                rows.append(Row("[h] TLS 1k.bin requests/s", res["t"][0], res["n"][0], res["t"][2], res["n"][2]))
                rows.append(Row("[h] TLS 1k.bin p99 latency ms", res["t"][1], res["n"][1]))
                rows.append(Row("[h] TLS 1k.bin server CPU us per request", res["t"][3], res["n"][3]))
                rows.append(Row("[h] TLS 1k.bin voluntary switches per request", res["t"][4], res["n"][4]))
                (st, mt), (sn, mn) = downloads(t, n, cert)
                rows.append(Row(f"[h] TLS {BIG_SIZE >> 20} MiB download MB/s", st, sn))
                rows.append(Row("[h] TLS download RSS growth KiB (largest)", mt, mn, take=max))
                for srv in (t, n):
                    srv.stop()
                ktls_after = kernel_tls_sends()
                if ktls_before is None:
                    notes.append("kernel TLS: not offered by this kernel (no /proc/net/tls_stat)"
                                 + ("" if ktls else "; nginx without ssl_conf_command"))
                else:
                    notes.append(f"kernel TLS: {ktls_after - ktls_before} connections sent through it in the TLS rows"
                                 + ("" if ktls else "; nginx without ssl_conf_command"))

        if "i" in ONLY:
            print(f"[i] sharing: {UPLOAD_SIZE >> 20} MiB upload by curl -T; a {BIG_SIZE >> 20} MiB folder as .zip; "
                  f"a listing of {LISTED} entries", flush=True)
            share = os.path.join(work, "share")
            os.makedirs(os.path.join(share, "up"))
            os.makedirs(os.path.join(share, "zipme"))
            os.makedirs(os.path.join(share, "many"))
            # nginx's worker runs as another user and writes the uploads and its body files here.
            for d in ("", "up"):
                os.chmod(os.path.join(share, d), 0o777)
            part = BIG_SIZE // ZIP_PARTS
            for i in range(ZIP_PARTS):
                with open(os.path.join(share, "zipme", f"parte-{i}.bin"), "wb") as f:
                    f.truncate(part)
            with open(os.path.join(share, "one.bin"), "wb") as f:
                f.truncate(part * ZIP_PARTS)
            for i in range(LISTED):
                with open(os.path.join(share, "many", f"archivo-{i:05d}.txt"), "wb") as f:
                    f.write(b"x" * (i % 997))
            for dirpath, dirs, files in os.walk(share):
                for name in files:
                    os.chmod(os.path.join(dirpath, name), 0o644)
            local = os.path.join(work, "subida.bin")
            with open(local, "wb") as f:
                f.truncate(UPLOAD_SIZE)
            for name in ["one.bin", local] + [os.path.join("zipme", f"parte-{i}.bin") for i in range(ZIP_PARTS)]:
                warm_file(os.path.join(share, name))

            t = start("tarvelo", lambda port: [exe, "--headless", "--settings", plain, "--root", share,
                                                "--port", str(port), "--list", "--upload"])
            n = start("nginx", lambda port: ["nginx", "-c", sharing_nginx_conf(work, share, port)])
            up = {t: [], n: []}
            for _ in range(RUNS):
                for srv in (t, n):
                    up[srv].append(upload(srv, local, "up/subida.bin"))
                    for name in os.listdir(os.path.join(share, "up")):
                        os.unlink(os.path.join(share, "up", name))
                    subprocess.run(["sync"], timeout=300)   # neither pays for the other's writeback
            failed_t = sum(1 for u in up[t] if u[2] != "201")
            failed_n = sum(1 for u in up[n] if u[2] not in ("201", "204"))
            rows.append(Row(f"[i] {UPLOAD_SIZE >> 20} MiB upload (curl -T) MB/s", [u[0] for u in up[t]],
                            [u[0] for u in up[n]], failed_t, failed_n))
            rows.append(Row("[i] upload: server peak RSS KiB (largest)", [u[1] for u in up[t]],
                            [u[1] for u in up[n]], take=max))

            zipped, whole, whole_n = [], [], []
            for _ in range(RUNS):
                rate, size = fetch(t, "zipme/?zip")
                if size < BIG_SIZE:
                    print(f"  note: the .zip held {size} bytes, less than the {BIG_SIZE} of its files")
                zipped.append(rate)
                whole.append(fetch(t, "one.bin")[0])
                whole_n.append(fetch(n, "one.bin")[0])
            rows.append(Row(f"[i] {BIG_SIZE >> 20} MiB folder as .zip MB/s (vs one file)", zipped, whole))
            rows.append(Row(f"[i] {BIG_SIZE >> 20} MiB one file MB/s (vs nginx)", whole, whole_n))

            ms = {t: [], n: []}
            size = {t: 0, n: 0}
            for srv in (t, n):
                took, size[srv], status = timed_get(srv, "many/")
                if not status.endswith("200 OK"):
                    notes.append(f"{srv.name}: the listing answered {status}")
            for _ in range(RUNS):
                for srv in (t, n):
                    ms[srv].append(statistics.median(timed_get(srv, "many/")[0] for _ in range(LISTINGS)))
            rows.append(Row(f"[i] listing of {LISTED} entries ms", ms[t], ms[n]))
            rows.append(Row(f"[i] listing of {LISTED} entries bytes", [size[t]], [size[n]]))
            for srv in (t, n):
                srv.stop()

        if "c" in ONLY:
            print(f"[c] {IDLE} idle connections", flush=True)
            idle = [one_at_a_time(idle_connections, ("tarvelo", tarvelo(plain)), ("nginx", nginx())) for _ in range(RUNS)]
            (it, okt), (in_, okn) = [[[run[i][j] for run in idle] for j in (0, 1)] for i in (0, 1)]
            rows.append(Row(f"[c] {IDLE} idle: RSS growth KiB", it, in_))
            rows.append(Row(f"[c] {IDLE} idle: GETs ok of {SEQUENTIAL}", okt, okn, SEQUENTIAL * RUNS - sum(okt),
                            SEQUENTIAL * RUNS - sum(okn), take=min))

        if "s" in ONLY:
            import slow_clients as sc
            print(f"[s] a side request among {sc.SLOW} slow clients arriving at once", flush=True)
            slow = [one_at_a_time(sc.slow_clients, ("tarvelo", tarvelo(plain)), ("nginx", nginx())) for _ in range(RUNS)]
            st, sn = [[run[i] for run in slow] for i in (0, 1)]
            rows.append(Row(f"[s] {sc.SLOW} slow: side request median ms", [r[0] for r in st], [r[0] for r in sn]))
            rows.append(Row(f"[s] {sc.SLOW} slow: side request worst ms", [r[1] for r in st], [r[1] for r in sn],
                            sum(r[2] for r in st), sum(r[2] for r in sn), take=max))
            rows.append(Row(f"[s] {sc.SLOW} slow: clients still held (fewest)", [r[3] for r in st],
                            [r[3] for r in sn], take=min))

        if "x" in ONLY:
            import attacks
            attack_lines = attacks.run(exe, work, root, lambda name, argv: start(name, argv, cpu=None),
                                       lambda port, extra: ["nginx", "-c", nginx_conf(work, root, port, extra=extra)])
    finally:
        for s in servers:
            s.stop()

    overflows_t = sum(s.overflows for s in servers if s.name.startswith("tarvelo"))
    overflows_n = sum(s.overflows for s in servers if s.name == "nginx")
    overflows = listen_overflows() - overflow_start
    print()
    print(f"cores: {cores}; load average at the start: {load_start}; at the end: "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(f"{RUNS} run(s) of each figure, alternating, {DURATION} for each wrk run; median"
          + (" and spread (min-max)" if RUNS > 1 else ""))
    print(TABLE_HEAD)
    for row in rows:
        print(row.line())
    print(f"{'listen-queue overflows (tarvelo, nginx)':46} {overflows_t:9d} {'':13} {overflows_n:9d}")
    print(f"{'listen-queue overflows, whole run':46} {overflows:9d}")
    if calls:
        print("\n[f] system calls per 1k.bin request, the most frequent of each server (median of the runs):")
        for name in ("tarvelo", "nginx"):
            top = sorted(calls[name].items(), key=lambda kv: -kv[1][0])[:8]
            total = sum(c for c, _ in calls[name].values())
            print(f"  {name:8} {total:6.2f}: " + ", ".join(
                f"{k} {c:.2f}" + (f" ({e:.2f} failed)" if e >= 0.01 else "") for k, (c, e) in top))
    for note in notes:
        print("note: " + note)
    if attack_lines:
        print("\n[x] attacks from one address (127.0.0.1), Tarvelo and nginx under each in the same run:")
        print("\n".join(attack_lines))
    print("\nreference: nginx (sendfile, no access log, no keep-alive; one worker, or one per core in the\n"
          "[g] rows), except the [d] and [e] rows, whose reference is Tarvelo's own open-access,\n"
          "history-off rate in the same runs, and the [i] .zip row, whose reference is Tarvelo's own\n"
          "download of one file of the same bytes. Pinned: servers on CPU 0, load on CPU 1; [g]: nothing pinned.\n"
          "RSS of nginx: master and workers summed. failed: non-2xx/3xx answers and connect/write/timeout\n"
          "errors (downloads: transfers not whole), tarvelo / reference")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
