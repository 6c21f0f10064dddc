#!/usr/bin/env python3
"""The share announced on a network of the test's own: a network namespace with a veth pair
to a second namespace (the "phone"), a D-Bus system bus and an avahi-daemon of the test's own.

Checks, with the real binary: without the daemon it serves and says so, and is announced once
the daemon appears; avahi-browse and python3-zeroconf (from the other namespace, over the
wire) find "Tarvelo en HOST" with _http._tcp, _webdav._tcp and TXT path=/; a second server
takes the daemon's alternative name; --no-announce is not announced; after SIGTERM it is gone.
Times from the start are printed as figures, never asserted.

Usage: announce_check.py TARVELO_EXE. Exit 77 (skipped) where namespaces cannot be made.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "mesa-prueba"
BOUND = 30.0  # generous: CI may be loaded; the goal of 2 s is a measured figure


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def fail(why):
    print(f"FAILED: {why}")
    sys.exit(1)


def wait_for(what, check, bound=BOUND, step=0.1):
    """check() until it gives a true value, at most `bound` seconds; its value."""
    end = time.monotonic() + bound
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            fail(f"{what() if callable(what) else what}: not within {bound:.0f} s")
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class Server:
    """One `tarvelo --headless` on a folder and a settings file of its own."""

    def __init__(self, exe, work, name, extra=()):
        self.dir = os.path.join(work, name)
        os.makedirs(os.path.join(self.dir, "www"))
        with open(os.path.join(self.dir, "www", "index.html"), "w") as f:
            f.write("hola")
        self.port = free_port()
        self.log = os.path.join(self.dir, "out.txt")
        self.started = time.monotonic()
        env = dict(os.environ, HOME=self.dir, XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.proc = subprocess.Popen(
            [exe, "--headless", os.path.join(self.dir, "www"), "--settings", os.path.join(self.dir, "t.ini"),
             "--port", str(self.port), *extra],
            stdout=open(self.log, "w"), stderr=subprocess.STDOUT, env=env)
        wait_for(f"{name} serving", lambda: "Ctrl+C" in self.output() or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            fail(f"{name} ended at its start:\n{self.output()}")

    def output(self):
        with open(self.log) as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        if self.proc.wait(timeout=BOUND) != 0:
            fail(f"exit status {self.proc.returncode} after SIGTERM:\n{self.output()}")


def browse(kind):
    """The resolved services avahi-browse lists: (name, port, txt) for each "=" line."""
    r = subprocess.run(["avahi-browse", "-rpt", kind], capture_output=True, text=True, timeout=BOUND)
    found = set()
    for line in r.stdout.splitlines():
        f = line.split(";")
        if f[0] == "=" and len(f) >= 10:
            name = f[3].replace("\\032", " ").replace("\\035", "#")
            found.add((name, int(f[8]), f[9]))
    return found


def names(kind):
    return {n for n, _, _ in browse(kind)}


def listen(phone):
    """The phone's events as they come, in a list that a thread fills."""
    events = []

    def read():
        for line in phone.stdout:
            events.append(json.loads(line))

    threading.Thread(target=read, daemon=True).start()
    return events


def start_daemon(conf):
    d = subprocess.Popen(["avahi-daemon", "-f", conf, "--no-chroot", "--no-drop-root", "--no-rlimits",
                          "--no-proc-title"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("avahi-daemon on the bus", lambda: subprocess.run(
        ["avahi-browse", "-pt", "_none._tcp"], capture_output=True).returncode == 0 or d.poll() is not None)
    if d.poll() is not None:
        fail("avahi-daemon ended at its start")
    return d


class TestNetwork:
    """The namespace this process runs in, made a network of its own: its own /run and host
    name, a veth pair to the phone's namespace, a D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS
    from now on) and an avahi-daemon configuration for the veth alone."""

    def __init__(self, work, procs):
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        # This namespace's own /run: the daemon's pid file and socket are never the machine's.
        run("mount", "--make-rprivate", "/")
        run("mount", "-t", "tmpfs", "tmpfs", "/run")
        run("hostname", HOST)
        run("ip", "link", "set", "lo", "up")
        # The phone: a second network namespace at the other end of a veth pair.
        phone = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        procs.append(phone)
        ns = f"/proc/{phone.pid}/ns/net"
        wait_for("phone namespace", lambda: os.readlink(ns) != os.readlink("/proc/self/ns/net"))
        run("ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1", "netns", str(phone.pid))
        run("ip", "addr", "add", "10.77.0.1/24", "dev", "tv0")
        run("ip", "link", "set", "tv0", "up", "multicast", "on")
        in_phone = ["nsenter", f"--net={ns}"]
        run(*in_phone, "ip", "link", "set", "lo", "up")
        run(*in_phone, "ip", "addr", "add", "10.77.0.2/24", "dev", "tv1")
        run(*in_phone, "ip", "link", "set", "tv1", "up", "multicast", "on")

        bus = os.path.join(work, "bus")
        busconf = os.path.join(work, "bus.conf")
        with open(busconf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>system</type><listen>unix:path={bus}</listen><auth>EXTERNAL</auth>\n'
                    '<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>\n'
                    '<allow receive_sender="*"/></policy></busconfig>\n')
        procs.append(subprocess.Popen(["dbus-daemon", "--config-file", busconf, "--nofork", "--nopidfile"]))
        wait_for("D-Bus socket", lambda: os.path.exists(bus))
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={bus}"
        conf = os.path.join(work, "avahi.conf")
        with open(conf, "w") as f:
            f.write("[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=tv0\nenable-dbus=yes\n"
                    "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                    "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n")
        self.conf, self.in_phone = conf, in_phone

    def phone(self):
        """A phone listening over the wire: its events, one JSON object per line."""
        return subprocess.Popen([*self.in_phone, sys.executable, os.path.join(HERE, "phone.py"), "10.77.0.2"],
                                stdout=subprocess.PIPE, text=True, bufsize=1)


def inside(exe):
    work = tempfile.mkdtemp(prefix="tarvelo-announce-")
    procs = []
    try:
        net = TestNetwork(work, procs)
        conf, in_phone = net.conf, net.in_phone

        # The phone listens for the whole run, over the wire.
        listener = net.phone()
        procs.append(listener)
        events = listen(listener)

        def phone_saw(kind, name):
            return next((e for e in list(events) if e["event"] == kind and e["name"] == name), None)

        own = f"Tarvelo en {HOST}"

        # Without the daemon: serves, says so, and is announced once the daemon comes.
        first = Server(exe, work, "first")
        out = first.output()
        if "Sin anunciar en la red local" not in out:
            fail(f"no line says it is not announced:\n{out}")
        with urllib.request.urlopen(f"http://127.0.0.1:{first.port}/", timeout=BOUND) as r:
            if r.status != 200:
                fail(f"without the daemon the server answered {r.status}")
        daemon_at = time.monotonic()
        procs.append(start_daemon(conf))
        wait_for("announced once the daemon appears",
                 lambda: f"Anunciado en la red local como «{own}»." in first.output())
        http = wait_for("avahi-browse lists _http._tcp", lambda: {s for s in browse("_http._tcp") if s[0] == own})
        print(f"figure: found by avahi-browse {time.monotonic() - daemon_at:.2f} s after the daemon appeared")
        if http != {(own, first.port, '"path=/"')}:
            fail(f"_http._tcp as listed: {http}")
        dav = {s for s in browse("_webdav._tcp") if s[0] == own}
        if dav != {(own, first.port, '"path=/"')}:
            fail(f"_webdav._tcp as listed: {dav}")
        seen = wait_for("the phone finds it", lambda: phone_saw("found", own))
        if seen["port"] != first.port or seen["path"] != "/" or seen["status"] != 200:
            fail(f"the phone found: {seen}")
        print(f"figure: found by the phone (zeroconf over the veth) {seen['t'] - daemon_at:.2f} s after the daemon appeared")

        # Not announced for one run; a second announced server takes the alternative name.
        quiet = Server(exe, work, "quiet", ["--no-announce"])
        second = Server(exe, work, "second")
        second_name = wait_for("second announced", lambda: next(
            (l for l in second.output().splitlines() if l.startswith("Anunciado en la red local como")), None))
        if second_name != f"Anunciado en la red local como «{own} #2».":
            fail(f"the second server says: {second_name}")
        listed = wait_for("both listed", lambda: (lambda s: s if len(s) == 2 else None)(
            {s for s in browse("_http._tcp") if s[0].startswith(own)}))
        print(f"figure: a second server started with the daemon running found in {time.monotonic() - second.started:.2f} s")
        if listed != {(own, first.port, '"path=/"'), (own + " #2", second.port, '"path=/"')}:
            fail(f"listed after the clash: {listed}")
        # Started while announced: the machine's .local name leads the addresses (and the QR code).
        urls = [l.strip() for l in second.output().splitlines() if "://" in l]
        if urls[:1] != [f"http://{HOST}.local:{second.port}/"] or f"dav://{HOST}.local:{second.port}/" not in urls:
            fail(f"the addresses of a server started while announced: {urls}")
        if "Anunciado" in quiet.output() or "Sin anunciar" in quiet.output():
            fail(f"--no-announce said something of an announcement:\n{quiet.output()}")
        ports = {p for _, p, _ in browse("_http._tcp")} | {p for _, p, _ in browse("_webdav._tcp")}
        if quiet.port in ports:
            fail("--no-announce is announced")

        # HTTPS: the secure kinds, never the plain ones; their names clash with no plain one.
        secure = Server(exe, work, "secure", ["--https"])
        wait_for("_https._tcp listed", lambda: (own, secure.port, '"path=/"') in browse("_https._tcp"))
        if (own, secure.port, '"path=/"') not in browse("_webdavs._tcp") or secure.port in {
                p for _, p, _ in browse("_http._tcp")}:
            fail(f"secure kinds: {browse('_webdavs._tcp')} / {browse('_http._tcp')}")
        secure.stop()

        # Withdrawn at the stop.
        stop_at = time.monotonic()
        first.stop()
        wait_for("gone from avahi-browse after SIGTERM", lambda: own not in names("_http._tcp"))
        print(f"figure: gone from avahi-browse {time.monotonic() - stop_at:.2f} s after SIGTERM")
        # A phone that asks now gets no answer for it; the second one still answers.
        ask = ("import sys\nfrom zeroconf import Zeroconf, IPVersion\n"
               "zc = Zeroconf(interfaces=['10.77.0.2'], ip_version=IPVersion.V4Only)\n"
               "for n in sys.argv[1:]:\n"
               "    i = zc.get_service_info('_http._tcp.local.', n + '._http._tcp.local.', timeout=3000)\n"
               "    print(i.port if i else 0)\n"
               "zc.close()\n")
        asked = subprocess.run([*in_phone, sys.executable, "-c", ask, own, own + " #2"], capture_output=True,
                               text=True, timeout=BOUND).stdout.split()
        if asked != ["0", str(second.port)]:
            fail(f"a phone asking after the stop gets the ports {asked}")
        if own + " #2" not in names("_http._tcp"):
            fail("the second server's announcement went with the first")
        second.stop()
        quiet.stop()
        print("PASSED")
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        fail("usage: announce_check.py TARVELO_EXE")
    exe = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "--inside":
        return inside(exe)
    for tool in ("unshare", "nsenter", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    try:
        import zeroconf  # noqa: F401
    except ImportError:
        skip("python3-zeroconf is not installed")
    if subprocess.run(["unshare", "--net", "--mount", "--uts", "true"], capture_output=True).returncode != 0:
        skip("network namespaces cannot be made here (needs root or CAP_SYS_ADMIN)")
    r = subprocess.run(["unshare", "--net", "--mount", "--uts", "--fork", sys.executable, __file__, exe, "--inside"])
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
