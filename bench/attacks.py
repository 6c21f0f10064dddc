"""[x] What one hostile address can hold of a server, Tarvelo beside nginx in the same run.

Each attack comes from 127.0.0.1 and is bounded in count and time; meanwhile a second client
from 127.0.0.2 asks for a small file (or, in the password row, logs in as the real user).
For each server: peak resident memory (all its processes), threads and descriptors while the
attack runs, the second client's worst answer, what became of the attack, and how long until
the server let go of what the attack made it hold. The attacks that only wait on the server's
own time limits (clients that never read, trickling bodies) run on both servers at once; the
others one server after the other. Then the goals: growth after all attacks vs the start,
and the time of a wrong-password answer for a known against an unknown user name. Last,
Tarvelo alone: real users' first logins (each from an address that never asked) while wrong
passwords come from 250 and from 2,000 addresses (127.1.x.y), beside first logins with no
flood in the same run. Called from bench.py (group x); run alone with bench/run.sh --only x,
or only the spread rows with bench/attacks.py --spread TARVELO_BINARY.
"""
import base64
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

MiB = 1024 * 1024
HEADER_CONNECTIONS, HEADER_LINES, HEADER_LINE = 100, 1024, 16 * 1024
NEVER_READ, BIG50 = 20, 50 * MiB
TRICKLERS, TRICKLE_EVERY, TRICKLE_LIMIT = 10, 3.0, 125.0
LISTED, LISTERS, LIST_FOR = 100_000, 20, 20.0
IDLE_FLOOD, IDLE_HOLD = 20_000, 8.0
GUESSERS, GUESS_FOR = 300, 15.0
TIMED_TRIES = 20
RELEASE_LIMIT = 150.0
OTHER = "127.0.0.2"
USER, PASSWORD = "bench", "s3cret-bench"


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def count_dir(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return 0


class Levels:
    """Resident memory (KiB), threads and descriptors of all the server's processes."""

    def __init__(self, pids):
        self.rss = self.threads = self.fds = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.rss += int(line.split()[1])
                        elif line.startswith("Threads:"):
                            self.threads += int(line.split()[1])
            except OSError:
                continue
            self.fds += count_dir(f"/proc/{pid}/fd")


class Watch:
    """Samples a server's levels while a block runs; keeps the peaks."""

    def __init__(self, server):
        self.server = server
        self.pids = server.processes()
        self.start = Levels(self.pids)
        self.peak = Levels([])
        self.done = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()
        return self

    def sample(self):
        while True:
            now = Levels(self.pids)
            self.peak.rss = max(self.peak.rss, now.rss)
            self.peak.threads = max(self.peak.threads, now.threads)
            self.peak.fds = max(self.peak.fds, now.fds)
            if self.done.wait(0.1):
                return

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def released(self, base, since, limit=RELEASE_LIMIT):
        """Seconds from `since` until threads and descriptors are back at `base` (+2), or None
        when they were still above it after `limit` seconds from `since`."""
        while True:
            now = Levels(self.pids)
            if now.threads <= base.threads + 2 and now.fds <= base.fds + 2:
                return time.monotonic() - since
            if time.monotonic() - since > limit:
                return None
            time.sleep(0.2)


def connect_from(source, port, timeout=5.0, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def ask(port, path, headers=(), source=OTHER, timeout=5.0):
    """One GET on a new connection from `source`: (status or 0, seconds until the whole answer)."""
    start = time.monotonic()
    data = b""
    try:
        with connect_from(source, port, timeout) as c:
            extra = "".join(h + "\r\n" for h in headers)
            c.sendall(f"GET /{path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{extra}\r\n".encode())
            while chunk := c.recv(65536):
                data += chunk
    except OSError:
        pass
    took = time.monotonic() - start
    try:
        return int(data.split(b" ", 2)[1]), took
    except (IndexError, ValueError):
        return 0, took


class Probe:
    """The second client: asks now and then while an attack runs; keeps the worst answer."""

    def __init__(self, port, path="1k.bin", headers=(), every=1.0):
        self.port, self.path, self.headers, self.every = port, path, headers, every
        self.answers = []
        self.done = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def run(self):
        while True:
            self.answers.append(ask(self.port, self.path, self.headers))
            if self.done.wait(self.every):
                return

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def text(self):
        if not self.answers:
            return "-"
        ok = [t for s, t in self.answers if s == 200]
        worst = max(t for _, t in self.answers)
        return f"{len(ok)}/{len(self.answers)} ok, worst {worst * 1000:.0f} ms"

    def times(self):
        return [t for s, t in self.answers if s == 200]


def closed_by_peer(sockets, limit):
    """How many of `sockets` the server closed within `limit` seconds (whatever it sent first)."""
    end = time.monotonic() + limit
    closed = 0
    for s in sockets:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            except OSError:
                closed += 1
                break
            if not data:
                closed += 1
                break
    return closed


def close_all(sockets):
    for s in sockets:
        s.close()
    sockets.clear()


# The attacks. Each returns (what became of it, the moment from which release is timed) and
# leaves its sockets to the caller's `held` list, closed by the caller when the row is done.

def header_flood(server, held):
    """HEADER_CONNECTIONS requests whose header block never ends: lines of 16 KB, round after
    round, up to HEADER_LINES each, for at most 30 s."""
    for _ in range(HEADER_CONNECTIONS):
        held.append(connect_from("127.0.0.1", server.port))
    line = b"X-Pad: " + b"p" * (HEADER_LINE - 9) + b"\r\n"
    alive = [True] * len(held)
    sent = [0] * len(held)
    for s in held:
        s.setblocking(False)
    end = time.monotonic() + 30
    for round_ in range(HEADER_LINES):
        if time.monotonic() > end or not any(alive):
            break
        for i, s in enumerate(held):
            if not alive[i]:
                continue
            try:
                sent[i] += s.send((b"GET / HTTP/1.1\r\n" if round_ == 0 else b"") + line)
            except BlockingIOError:
                pass
            except OSError:
                alive[i] = False
    for s in held:
        s.setblocking(True)
    closed = closed_by_peer(held, 10)
    return f"{closed}/{len(held)} closed, {sum(sent) / len(held) / 1024:.0f} KiB sent each", time.monotonic()


def never_read(server, held):
    """NEVER_READ clients ask for a 50 MB file and never read; they keep their connections
    until the server lets go of them."""
    for _ in range(NEVER_READ):
        s = connect_from("127.0.0.1", server.port, rcvbuf=4096)
        s.sendall(b"GET /big50.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
        held.append(s)
    return f"{NEVER_READ} requests, none read", time.monotonic()


def trickle(server, held):
    """TRICKLERS bodies of 60,000 bytes, one byte every TRICKLE_EVERY seconds, until the server
    closes them or TRICKLE_LIMIT seconds have passed."""
    start = time.monotonic()
    for _ in range(TRICKLERS):
        s = connect_from("127.0.0.1", server.port)
        s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 60000\r\n\r\nx")
        held.append(s)
    open_ = {s: True for s in held}
    cut_at = []
    while any(open_.values()) and time.monotonic() - start < TRICKLE_LIMIT:
        time.sleep(TRICKLE_EVERY)
        for s in held:
            if not open_[s]:
                continue
            try:
                s.setblocking(False)
                try:
                    if s.recv(65536) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                s.setblocking(True)
                s.sendall(b"x")
            except OSError:
                open_[s] = False
                cut_at.append(time.monotonic() - start)
    if cut_at:
        what = f"{len(cut_at)}/{TRICKLERS} cut, last after {max(cut_at):.0f} s"
    else:
        what = f"none cut in {TRICKLE_LIMIT:.0f} s"
    return what, start


def slow_listing(server, held):
    """LISTERS clients list a folder of LISTED entries, each reading 4 KiB a second, for
    LIST_FOR seconds."""
    for _ in range(LISTERS):
        s = connect_from("127.0.0.1", server.port, rcvbuf=4096)
        s.sendall(b"GET /many/ HTTP/1.1\r\nHost: localhost\r\n\r\n")
        held.append(s)
    got = [0] * len(held)
    end = time.monotonic() + LIST_FOR
    while time.monotonic() < end:
        for i, s in enumerate(held):
            s.settimeout(0.01)
            try:
                got[i] += len(s.recv(4096))
            except OSError:
                pass
        time.sleep(1.0)
    return f"{statistics.median(got) / 1024:.0f} KiB read each", time.monotonic()


IDLE_CHILD = r"""
import socket, sys, time
port, count, deadline = int(sys.argv[1]), int(sys.argv[2]), time.monotonic() + float(sys.argv[3])
held, failed = [], 0
while len(held) + failed < count and time.monotonic() < deadline:
    s = socket.socket()
    s.settimeout(2)
    try:
        s.bind(("127.0.0.1", 0))
        s.connect(("127.0.0.1", port))
        held.append(s)
    except OSError:
        s.close()
        failed += 1
print(len(held), flush=True)
sys.stdin.read()
"""


def idle_flood(server, held):
    """IDLE_FLOOD idle connections from 127.0.0.1, opened by two processes (each has its own
    descriptor limit) within 60 s, held IDLE_HOLD seconds."""
    halves = []
    for share in (IDLE_FLOOD // 2, IDLE_FLOOD - IDLE_FLOOD // 2):
        halves.append(subprocess.Popen([sys.executable, "-c", IDLE_CHILD, str(server.port), str(share), "60"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    opened = 0
    for p in halves:
        try:
            opened += int(p.stdout.readline() or 0)
        except ValueError:
            pass
    time.sleep(IDLE_HOLD)
    for p in halves:
        p.stdin.close()
        p.wait(timeout=60)
    return f"{opened} of {IDLE_FLOOD} opened", time.monotonic()


def wrong_passwords(server, held, stats):
    """GUESSERS clients from 127.0.0.1 send wrong passwords for the real user, each on a new
    connection after each answer, for GUESS_FOR seconds."""
    end = time.monotonic() + GUESS_FOR
    lock = threading.Lock()

    def guess(i):
        n = 0
        while time.monotonic() < end:
            n += 1
            status, _ = ask(server.port, "1k.bin", (basic(USER, f"wrong-{i}-{n}"),), "127.0.0.1", 10)
            with lock:
                stats[status] = stats.get(status, 0) + 1
            time.sleep(0.2)  # bounded: 300 clients make at most 1,500 connections a second

    threads = [threading.Thread(target=guess, args=(i,), daemon=True) for i in range(GUESSERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(GUESS_FOR + 30)
    answers = ", ".join(f"{k or 'none'}: {v}" for k, v in sorted(stats.items()))
    return f"answers {answers}", time.monotonic()


def wrong_password_times(server):
    """Median seconds of a wrong-password answer for a known and an unknown user name,
    TIMED_TRIES each, taken in turn, each try from an address of its own (a failure throttles
    its address)."""
    known, unknown = [], []
    for i in range(TIMED_TRIES):
        for j, (user, into) in enumerate(((USER, known), (f"nobody{i}", unknown))):
            source = f"127.0.9.{1 + 2 * i + j}"
            status, took = ask(server.port, "1k.bin", (basic(user, f"wrong{i}"),), source, 10)
            if status == 401:
                into.append(took)
    return known, unknown


def mib(kib):
    return f"{kib / 1024:.0f}"


def tarvelo_settings(work, exe, root, name, listing, restricted):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(b"[httpservercfg]\r\nrootpath=" + root.encode() + b"\r\nlistardir=" + (b"1" if listing else b"0") +
                b"\r\nusarusers=" + (b"1" if restricted else b"0") + b"\r\nhistorial=0\r\n")
    if restricted:
        subprocess.run([exe, "--settings", path, "--add-user", USER], input=PASSWORD + "\n", text=True,
                       check=True, capture_output=True, timeout=60)
    return path


def run(exe, work, root, start_server, nginx_argv):
    """Runs the attack table; returns the lines to print. `start_server(name, argv_of_port)`
    starts a server (unpinned); `nginx_argv(port, extra)` gives nginx's command line with
    `extra` inside its server block."""
    print(f"[x] attacks from one address: building a folder of {LISTED:,} entries", flush=True)
    with open(os.path.join(root, "big50.bin"), "wb") as f:
        f.truncate(BIG50)
    os.chmod(os.path.join(root, "big50.bin"), 0o644)
    many = os.path.join(root, "many")
    os.makedirs(many, mode=0o755, exist_ok=True)
    for i in range(LISTED):
        open(os.path.join(many, f"entry-{i:06d}-of-a-folder-too-large-to-list.txt"), "wb").close()
    htpasswd = os.path.join(work, "htpasswd")
    hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], capture_output=True, text=True,
                            check=True, timeout=60).stdout.strip()
    with open(htpasswd, "w") as f:
        f.write(f"{USER}:{hashed}\n")
    os.chmod(htpasswd, 0o644)

    def nginx(extra):
        return lambda port: nginx_argv(port, extra)

    def tarvelo(settings):
        return lambda port: [exe, "--headless", "--settings", settings, "--root", root, "--port", str(port),
                             "--bind", "127.0.0.1"]

    open_ini = tarvelo_settings(work, exe, root, "attack-open.ini", listing=True, restricted=False)
    locked_ini = tarvelo_settings(work, exe, root, "attack-restricted.ini", listing=False, restricted=True)
    servers = [start_server("tarvelo", tarvelo(open_ini)),
               start_server("nginx", nginx("location /many/ { autoindex on; }"))]
    for s in servers:
        for _ in range(20):
            ask(s.port, "1k.bin")
        s.base = Levels(s.processes())
        time.sleep(3)  # pooled threads of the warm-up end
        s.base = Levels(s.processes())

    lines = []
    head = (f"{'attack':36} {'server':8} {'RSS MiB':>8} {'+MiB':>5} {'threads':>7} {'fds':>6}  "
            f"{'second client':26} {'let go after':>12}  what became of it")
    lines += [head, "-" * len(head)]

    def row(label, server, watch, probe, what, release):
        peak = watch.peak
        let_go = "-" if release is None else f"{release:.0f} s" if release >= 0 else f"> {RELEASE_LIMIT:.0f} s"
        lines.append(f"{label:36} {server.name:8} {mib(peak.rss):>8} {mib(peak.rss - watch.start.rss):>5} "
                     f"{peak.threads:>7} {peak.fds:>6}  {probe.text():26} {let_go:>12}  {what}")
        print(lines[-1], flush=True)

    def attack(label, fn, server, probe_path="1k.bin", probe_headers=(), *args):
        held = []
        with Watch(server) as watch, Probe(server.port, probe_path, probe_headers) as probe:
            try:
                what, since = fn(server, held, *args)
                # Those that wait on the server keep their connections while it lets go.
                release = watch.released(server.base, since) if fn in (never_read, trickle) else 0
            finally:
                close_all(held)
            if fn not in (never_read, trickle):
                release = watch.released(server.base, time.monotonic())
        row(label, server, watch, probe, what, -1 if release is None else release)
        return probe

    def side_by_side(label, fn):
        """Both servers under the same attack at once."""
        done = {}
        threads = [threading.Thread(target=lambda s=s: done.__setitem__(s, attack(label, fn, s)))
                   for s in servers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    try:
        for s in servers:
            attack(f"header block {HEADER_CONNECTIONS} x 1,024 x 16 KB", header_flood, s)
        side_by_side(f"{NEVER_READ} GET 50 MB, never read", never_read)
        side_by_side(f"{TRICKLERS} bodies, 1 byte every {TRICKLE_EVERY:.0f} s", trickle)
        for s in servers:
            attack(f"{LISTED:,} entries, {LISTERS} slow listers", slow_listing, s)
        for s in servers:
            attack(f"{IDLE_FLOOD:,} idle connections", idle_flood, s)
        after = {}
        for s in servers:
            time.sleep(3)
            after[s.name] = Levels(s.processes())
    finally:
        for s in servers:
            s.stop()

    # Passwords: a server that asks for them, a flood of wrong ones, the real user meanwhile.
    locked = [start_server("tarvelo", tarvelo(locked_ini)),
              start_server("nginx", nginx(f'auth_basic "bench"; auth_basic_user_file {htpasswd};'))]
    timing, logins, flood_after = {}, {}, {}
    try:
        for s in locked:
            ask(s.port, "1k.bin", (basic(USER, PASSWORD),))
            time.sleep(3)
            s.base = Levels(s.processes())
            timing[s.name] = wrong_password_times(s)
            stats = {}
            probe = attack(f"{GUESSERS} wrong-password clients", wrong_passwords, s, "1k.bin",
                           (basic(USER, PASSWORD),), stats)
            logins[s.name] = probe.times()
            time.sleep(3)
            flood_after[s.name] = (s.base, Levels(s.processes()))
    finally:
        for s in locked:
            s.stop()

    # Wrong passwords spread over many addresses: Tarvelo alone (nginx has no queue to fill).
    spread = start_server("tarvelo", tarvelo(spread_settings(work, exe, root)))
    try:
        spread_lines = spread_rows(spread.port)
    finally:
        spread.stop()

    lines.append("")
    lines.append("goals (tarvelo; nginx beside):")
    for s in servers:
        grown = after[s.name].rss - s.base.rss
        lines.append(f"  {s.name:8} open server after the attacks vs its start: {grown / 1024:+.1f} MiB "
                     f"({mib(s.base.rss)} -> {mib(after[s.name].rss)} MiB), threads {s.base.threads} -> "
                     f"{after[s.name].threads}, fds {s.base.fds} -> {after[s.name].fds}"
                     + ("  (goal: within 32 MiB)" if s.name == "tarvelo" else ""))
    for name, (base, now) in flood_after.items():
        lines.append(f"  {name:8} password server after the flood vs before: {(now.rss - base.rss) / 1024:+.1f} MiB")
    for name, got in logins.items():
        text = (f"median {statistics.median(got) * 1000:.0f} ms, worst {max(got) * 1000:.0f} ms, {len(got)} logins"
                if got else "no login answered 200")
        lines.append(f"  {name:8} real user's login from {OTHER} during the flood: {text}"
                     + ("  (goal: within 1 s)" if name == "tarvelo" else ""))
    for name, (known, unknown) in timing.items():
        if known and unknown:
            k, u = statistics.median(known), statistics.median(unknown)
            lines.append(f"  {name:8} wrong password, median of {len(known)}/{len(unknown)}: known name "
                         f"{k * 1000:.1f} ms, unknown {u * 1000:.1f} ms, ratio {u / k:.2f}"
                         + ("  (goal: 0.80-1.20)" if name == "tarvelo" else ""))
        else:
            lines.append(f"  {name:8} wrong password: {len(known)} known / {len(unknown)} unknown answered 401")
    lines += spread_lines
    lines.append("RSS: peak, all processes of the server; +MiB: over the row's start; threads and fds: peaks;\n"
                 "second client: GET of 1k.bin from 127.0.0.2 about every second during the attack (password\n"
                 "row: the real user's login); let go after: seconds until threads and descriptors were back\n"
                 "at the start, from the end of the attack, or for the clients that never read and the\n"
                 "trickling bodies (which hold on), from their start. nginx: its defaults, autoindex on for\n"
                 "the folder, auth_basic with a SHA-512 crypt hash for the password row.")
    return lines


# ---- Wrong passwords spread over many addresses ------------------------------------------
SPREAD_ADDRESSES = (250, 2000)
SPREAD_RAMP, SPREAD_PROBES, SPREAD_EVERY = 1.0, 12, 0.5
SPREAD_RATE = 1250.0  # flood requests a second, whatever the number of addresses
SPREAD_REFERENCE = 5
SPREAD_USERS = SPREAD_REFERENCE + len(SPREAD_ADDRESSES) * SPREAD_PROBES


def spread_source(i):
    """The i-th flooding address, 127.1.0.0 upwards (never the probes' 127.2.x.y)."""
    return f"127.1.{i // 250}.{1 + i % 250}"


def spread_flood(port, addresses, stop, stats):
    """Every address keeps max(1, 1000 / addresses) connections asking: after a busy answer
    (which counts as no failure) again at once, after a wrong-password answer only a minute
    later, so none fails 5 times a minute. The addresses start spread over SPREAD_RAMP
    seconds; together they ask about SPREAD_RATE times a second."""
    lock = threading.Lock()
    per_address = max(1, 1000 // addresses)
    pause = addresses * per_address / SPREAD_RATE

    def flood(i, j):
        source = spread_source(i)
        if stop.wait(SPREAD_RAMP * i / addresses):
            return
        n = 0
        while not stop.is_set() and n < 10_000:
            n += 1
            status, _ = ask(port, "1k.bin", (basic(USER, f"wrong-{i}-{j}-{n}"),), source, 10)
            with lock:
                stats[status] = stats.get(status, 0) + 1
            stop.wait(60.0 if status in (401, 429) else pause)

    threads = [threading.Thread(target=flood, args=(i, j), daemon=True)
               for i in range(addresses) for j in range(per_address)]
    for t in threads:
        t.start()
    return threads


def first_logins(port, count, every, first_source):
    """`count` first logins, each of a user of its own (a success is remembered, and the
    next login of that user costs no hash) from an address that never asked before, one
    every `every` seconds: [(status, seconds)]."""
    got = []
    for k in range(count):
        start = time.monotonic()
        n = first_source + k
        got.append(ask(port, "1k.bin", (basic(f"{USER}{n}", PASSWORD),), f"127.2.{n // 250}.{1 + n % 250}", 10))
        time.sleep(max(0.0, every - (time.monotonic() - start)))
    return got


def login_text(got):
    ok = [t for s, t in got if s == 200]
    busy = sum(1 for s, _ in got if s == 503)
    times = f", median {statistics.median(ok) * 1000:.0f} ms, worst {max(ok) * 1000:.0f} ms" if ok else ""
    return f"{len(ok)} of {len(got)} admitted, 503 on {busy}{times}"


def spread_rows(port):
    """The real user's first logins before any flood (the reference) and during a flood from
    each number of SPREAD_ADDRESSES; returns the lines to print."""
    lines = []
    reference = first_logins(port, SPREAD_REFERENCE, 0.2, 0)
    ref_ok = [t for s, t in reference if s == 200]
    lines.append(f"  real user's first login, no flood (reference): {login_text(reference)}")
    for n, addresses in enumerate(SPREAD_ADDRESSES):
        stop, stats = threading.Event(), {}
        threads = spread_flood(port, addresses, stop, stats)
        time.sleep(SPREAD_RAMP + 0.5)
        got = first_logins(port, SPREAD_PROBES, SPREAD_EVERY, SPREAD_REFERENCE + n * SPREAD_PROBES)
        stop.set()
        for t in threads:
            t.join(30)
        ok = [t for s, t in got if s == 200]
        ratio = (f", worst / reference median {max(ok) / statistics.median(ref_ok):.1f}"
                 if ok and ref_ok else "")
        answers = ", ".join(f"{k or 'none'}: {v}" for k, v in sorted(stats.items()))
        lines.append(f"  flood from {addresses:,} addresses: real user's first login {login_text(got)}{ratio}"
                     "  (goal: every one admitted, within 1 s)")
        lines.append(f"    flood answers: {answers}")
        time.sleep(3)
    return lines


def spread_settings(work, exe, root):
    """A restricted server's settings with SPREAD_USERS users, so every probe is a first login."""
    ini = tarvelo_settings(work, exe, root, "spread.ini", listing=False, restricted=True)
    for n in range(SPREAD_USERS):
        subprocess.run([exe, "--settings", ini, "--add-user", f"{USER}{n}"], input=PASSWORD + "\n", text=True,
                       check=True, capture_output=True, timeout=60)
    return ini


def spread_main(exe):
    """bench/attacks.py --spread TARVELO_BINARY: only the rows of the spread flood, against a
    headless server of that binary started here (for a figure before and after a change)."""
    import tempfile
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "1k.bin"), "wb") as f:
            f.write(b"x" * 1024)
        ini = spread_settings(work, exe, root)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen([exe, "--headless", "--settings", ini, "--root", root, "--port", str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if ask(port, "1k.bin", source="127.0.0.1", timeout=1)[0]:
                    break
                time.sleep(0.05)
            print(f"[x] wrong passwords spread over many addresses, {exe}:")
            for line in spread_rows(port):
                print(line, flush=True)
        finally:
            server.terminate()
            server.wait(timeout=60)


if __name__ == "__main__" and sys.argv[1:2] == ["--spread"] and len(sys.argv) == 3:
    spread_main(sys.argv[2])
