#!/usr/bin/env python3
"""Tarvelo's WebDAV beside Apache's mod_dav (mod_dav_fs), side by side in one run, on loopback.

Both servers are pinned to CPU 0 and the clients to CPU 1; the runs alternate between the
servers, so a change of load on the machine touches each alike. Rows: PROPFIND Depth 1 of a
folder of ENTRIES files (time, and the server's memory growth while it answers), a PUT of
PUT_SIZE bytes (rate), a MOVE of a folder of ENTRIES files (time); then litmus's counts for
Tarvelo, Apache, lighttpd (mod_webdav) and rclone serve webdav, each from the same run. Every
server is started here with a configuration of its own in a temporary folder, on a port of
its own, bound to 127.0.0.1. Prints one table with the ratio Tarvelo/Apache.
Usage: bench/dav.py TARVELO_BINARY [--quick]
"""
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402  the servers, ports, memory sampling and table rows of the HTTP bench

QUICK = "--quick" in sys.argv
RUNS = 1 if QUICK else 5
ENTRIES = 10000
PUT_SIZE = (256 if QUICK else 1024) * B.MiB
LITMUS_TOTAL = 104  # tests in litmus's five suites when none is cut short
APACHE_MODULES = "/usr/lib/apache2/modules"


def request(port, method, path, headers=(), body=b"", timeout=300):
    """One request on a connection of its own; the status and the whole body."""
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    head += "".join(h + "\r\n" for h in headers)
    head += f"Content-Length: {len(body)}\r\n\r\n" if body else "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(head.encode() + body)
        chunks = []
        while True:
            piece = c.recv(1 << 20)
            if not piece:
                break
            chunks.append(piece)
    answer = b"".join(chunks)
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0
    return status, answer.partition(b"\r\n\r\n")[2]


def dav_root_owner():
    """The user that Apache's children run as: ours, or www-data when we are root (Apache
    refuses to serve as root)."""
    if os.getuid() != 0:
        return pwd.getpwuid(os.getuid()).pw_name, os.getuid(), os.getgid()
    entry = pwd.getpwnam("www-data")
    return "www-data", entry.pw_uid, entry.pw_gid


def chown_tree(top, uid, gid):
    for folder, dirs, files in os.walk(top):
        os.chown(folder, uid, gid)
        for name in files:
            os.chown(os.path.join(folder, name), uid, gid)


def apache_conf(work, root, port):
    user, uid, gid = dav_root_owner()
    group = "www-data" if user == "www-data" else user
    locks = os.path.join(work, f"apache-lock-{port}")  # Apache's children write their lock database here
    os.makedirs(locks, exist_ok=True)
    os.chown(locks, uid, gid)
    path = os.path.join(work, "apache.conf")
    modules = ["mpm_event", "authz_core", "dav", "dav_fs"]
    with open(path, "w") as f:
        f.write("".join(f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so\n" for m in modules))
        f.write(f"""ServerRoot {work}
ServerName 127.0.0.1
PidFile {work}/apache.pid
Listen 127.0.0.1:{port}
User {user}
Group {group}
ErrorLog {work}/apache-error.log
LogLevel warn
StartServers 1
ServerLimit 1
ThreadsPerChild 25
MaxRequestWorkers 25
MinSpareThreads 1
MaxSpareThreads 25
KeepAliveTimeout 5
LimitRequestBody 0
DavLockDB {locks}/DavLock
DocumentRoot {root}
<Directory {root}>
  Dav On
  Require all granted
</Directory>
""")
    return path


def lighttpd_conf(work, root, port):
    path = os.path.join(work, "lighttpd.conf")
    with open(path, "w") as f:
        f.write(f"""server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.modules = ("mod_webdav")
server.errorlog = "{work}/lighttpd-error.log"
webdav.activate = "enable"
webdav.is-readonly = "disable"
webdav.sqlite-db-name = "{work}/lighttpd-props.db"
""")
    return path


def tarvelo_argv(exe, work, root):
    settings = os.path.join(work, "tarvelo.ini")
    with open(settings, "wb") as f:
        f.write(b"[httpservercfg]\r\nlistardir=1\r\nusarusers=0\r\nhistorial=0\r\n")
    return lambda port: [exe, "--headless", "--settings", settings, "--root", root, "--port", str(port), "--write",
                         "--bind", "127.0.0.1"]


def fill_folder(folder, count, size=0):
    os.makedirs(folder, exist_ok=True)
    data = b"x" * size
    for i in range(count):
        with open(os.path.join(folder, f"archivo-{i:05d}.txt"), "wb") as f:
            f.write(data)


def propfind_depth1(server, path):
    """Seconds for one PROPFIND Depth 1 (allprop, as clients send it without a body) and
    how many members the answer named (the folder itself counted)."""
    start = time.perf_counter()
    status, body = request(server.port, "PROPFIND", path, ["Depth: 1"])
    took = time.perf_counter() - start
    members = len(re.findall(rb"<(?:[A-Za-z0-9]+:)?response[ >]", body))
    return took if status == 207 else None, members


def put(server, local, target, stored):
    """MiB/s of one PUT by curl of the file `local`; None unless the server answered that it
    took it and `stored` (where it lands on disk) holds every byte."""
    r = subprocess.run(B.pinned(B.LOAD_CPU, ["curl", "--silent", "--noproxy", "*", "--http1.1", "--max-time", "600",
                                              "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-T", local,
                                              server.url(target)]), capture_output=True, text=True, timeout=700)
    parts = r.stdout.split()
    if r.returncode != 0 or len(parts) != 2 or parts[0] not in ("201", "204"):
        return None
    if not os.path.exists(stored) or os.path.getsize(stored) != PUT_SIZE:
        return None
    return PUT_SIZE / B.MiB / float(parts[1])


def move(server, source, target):
    start = time.perf_counter()
    status, _ = request(server.port, "MOVE", source, [f"Destination: {server.url(target.lstrip('/'))}", "Overwrite: F"])
    took = time.perf_counter() - start
    return took if status in (201, 204) else None


def litmus_count(url, work, name):
    """Passed tests of all five suites (-k: a failed suite does not stop the others), and
    the failing tests' names."""
    folder = os.path.join(work, "litmus-" + name)
    os.makedirs(folder, exist_ok=True)
    try:
        r = subprocess.run(["litmus", "-k", url], cwd=folder, capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        return 0, ["(cut at 900 s)"]
    passed = sum(int(m.group(1)) for m in re.finditer(r"of \d+ tests run: (\d+) passed", r.stdout))
    failed = re.findall(r"\d+\.\s+(\w+)\.*\s+(?:\d+\.\s+\w+\.*\s+)?FAIL", r.stdout)
    return passed, failed


def main():
    B.in_private_network()
    exe = os.path.abspath(sys.argv[1])
    for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(proxy, None)
    work = tempfile.mkdtemp(prefix="tarvelo-davbench-")
    os.chmod(work, 0o755)
    _, uid, gid = dav_root_owner()
    roots = {n: os.path.join(work, "root-" + n) for n in ("tarvelo", "apache", "lighttpd", "rclone")}
    for name, root in roots.items():
        os.makedirs(root)
        if name in ("tarvelo", "apache"):
            fill_folder(os.path.join(root, "lista"), ENTRIES, 100)
            fill_folder(os.path.join(root, "mover-0"), ENTRIES)
    chown_tree(roots["apache"], uid, gid)
    source = os.path.join(work, "subida.bin")
    with open(source, "wb") as f:
        for _ in range(PUT_SIZE // B.MiB):
            f.write(os.urandom(B.MiB))

    servers = {}
    rows, notes = [], []
    try:
        servers["tarvelo"] = B.Server("tarvelo", tarvelo_argv(exe, work, roots["tarvelo"])(port := B.free_port()), port)
        port = B.free_port()
        servers["apache"] = B.Server("apache", ["/usr/sbin/apache2", "-d", work, "-f",
                                                apache_conf(work, roots["apache"], port), "-DFOREGROUND"], port)
        order = ["tarvelo", "apache"]
        times = {n: [] for n in order}
        growth = {n: [] for n in order}
        puts = {n: [] for n in order}
        moves = {n: [] for n in order}
        members = {}
        for name in order:  # a first listing of each, not timed: caches warm alike
            propfind_depth1(servers[name], "/lista/")
        for run in range(RUNS):
            for name in order:
                s = servers[name]
                with B.PeakMemory(s) as peak:
                    for _ in range(5):
                        took, members[name] = propfind_depth1(s, "/lista/")
                        if took is not None:
                            times[name].append(took * 1000)
                growth[name].append(peak.growth / 1024)
            for name in order:
                target = os.path.join(roots[name], f"subida-{run}.bin")
                rate = put(servers[name], source, f"subida-{run}.bin", target)
                if rate is not None:
                    puts[name].append(rate)
                if os.path.exists(target):
                    os.unlink(target)
            for name in order:
                took = move(servers[name], f"/mover-{run}/", f"/mover-{run + 1}/")
                if took is not None:
                    moves[name].append(took * 1000)
        for name in order:
            notes.append(f"PROPFIND Depth 1 of {ENTRIES} files: {name} named {members.get(name, 0)} members")
        rows += [
            B.Row(f"PROPFIND Depth 1, {ENTRIES} entries (ms)", times["tarvelo"], times["apache"]),
            B.Row("  server memory growth meanwhile (MiB)", growth["tarvelo"], growth["apache"], take=max),
            B.Row(f"PUT of {PUT_SIZE // B.MiB} MiB (MiB/s)", puts["tarvelo"], puts["apache"]),
            B.Row(f"MOVE of a folder of {ENTRIES} files (ms)", moves["tarvelo"], moves["apache"]),
        ]

        # litmus: each server in the same run, Tarvelo and Apache on fresh empty roots.
        counts = {}
        for name in order:
            servers.pop(name).stop()
        for name in ("tarvelo", "apache", "lighttpd", "rclone"):
            root = os.path.join(work, "litmus-root-" + name)
            os.makedirs(root)
            if name == "apache":
                chown_tree(root, uid, gid)
            port = B.free_port()
            if name == "tarvelo":
                argv = tarvelo_argv(exe, work, root)(port)
            elif name == "apache":
                argv = ["/usr/sbin/apache2", "-d", work, "-f", apache_conf(work, root, port), "-DFOREGROUND"]
            elif name == "lighttpd":
                if not shutil.which("lighttpd") or not os.path.exists("/usr/lib/lighttpd/mod_webdav.so"):
                    notes.append("lighttpd: not installed (lighttpd, lighttpd-mod-webdav)")
                    continue
                argv = ["lighttpd", "-D", "-f", lighttpd_conf(work, root, port)]
            else:
                if not shutil.which("rclone"):
                    notes.append("rclone: not installed")
                    continue
                argv = ["rclone", "serve", "webdav", root, "--addr", f"127.0.0.1:{port}", "--config", os.devnull]
            try:
                s = B.Server(name, argv, port)
            except RuntimeError as e:
                notes.append(str(e))
                continue
            counts[name] = litmus_count(s.url(""), work, name)
            s.stop()
        print()
        print(f"{'WebDAV (Tarvelo / Apache mod_dav)':46} {'Tarvelo':>9} {'spread':>13} {'Apache':>9} {'spread':>13} {'ratio':>6}")
        for row in rows:
            print(row.line())
        print()
        print(f"litmus, tests passed of {LITMUS_TOTAL} (access open, writing on):")
        for name, (passed, failed) in counts.items():
            print(f"  {name:10} {passed:4} of {LITMUS_TOTAL}" + (f"   failing: {' '.join(failed)}" if failed else ""))
        for line in notes:
            print("note: " + line)
    finally:
        for s in servers.values():
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
