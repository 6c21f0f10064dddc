#!/usr/bin/env python3
"""How soon a phone finds the share: in a network of the bench's own (the announcement test's:
two network namespaces joined by a veth pair, a D-Bus system bus and an avahi-daemon of its
own), ROUNDS times each, taking turns: the headless server started, and as the reference in
the same run avahi-publish (the daemon's own tool) publishing a _http._tcp service with
path=/. Timed from the process start to the moment a fresh python3-zeroconf browser in the
other namespace has the service resolved; then from SIGTERM to its withdrawal from the
daemon. Printed: each median, and the server's over the reference's.
Run as root (namespaces). Usage: bench/announce.py TARVELO_BINARY [--rounds N]
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "announce"))
import announce_check as net  # noqa: E402


def found_by_phone(network, name, start):
    """Starts a fresh phone, waits until it is ready, runs `start`; seconds until the phone
    has `name` resolved."""
    phone = network.phone()
    events = net.listen(phone)
    try:
        net.wait_for("phone ready", lambda: any(e["event"] == "ready" for e in events))
        began = time.monotonic()
        handle = start()
        seen = net.wait_for(f"the phone finds {name}",
                            lambda: next((e for e in list(events) if e["event"] == "found" and e["name"] == name), None))
        return seen["t"] - began, handle
    finally:
        phone.kill()
        phone.wait()


def withdrawn(name, stop):
    began = time.monotonic()
    stop()
    net.wait_for(f"{name} withdrawn", lambda: name not in net.names("_http._tcp"), step=0.05)
    return time.monotonic() - began


def inside(exe, rounds):
    work = tempfile.mkdtemp(prefix="tarvelo-announce-bench-")
    procs = []
    try:
        network = net.TestNetwork(work, procs)
        procs.append(net.start_daemon(network.conf))
        own = f"Tarvelo en {net.HOST}"
        ours, ref, ours_gone, ref_gone = [], [], [], []
        for r in range(rounds):
            t, server = found_by_phone(network, own, lambda: net.Server(exe, work, f"s{r}"))
            ours.append(t)
            ours_gone.append(withdrawn(own, server.stop))
            name = f"Referencia {r}"
            port = net.free_port()
            t, pub = found_by_phone(network, name, lambda: subprocess.Popen(
                ["avahi-publish", "-s", name, "_http._tcp", str(port), "path=/"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            ref.append(t)
            ref_gone.append(withdrawn(name, lambda: (pub.send_signal(signal.SIGTERM), pub.wait())))
        med = statistics.median
        print(f"found by the phone, median of {rounds}: tarvelo {med(ours):.2f} s, avahi-publish {med(ref):.2f} s, "
              f"ratio {med(ours) / med(ref):.2f} (goal: within 2 s)")
        print(f"withdrawn after SIGTERM, median: tarvelo {med(ours_gone):.2f} s, avahi-publish {med(ref_gone):.2f} s "
              f"(each as avahi-browse sees it, one listing taking about a second)")
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["rm", "-rf", work])


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 5
    if "--inside" in args:
        return inside(args[0], rounds)
    return subprocess.run(["unshare", "--net", "--mount", "--uts", "--fork", "/usr/bin/python3", __file__, *args,
                           "--inside"]).returncode


if __name__ == "__main__":
    sys.exit(main())
