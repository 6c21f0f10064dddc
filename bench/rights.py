#!/usr/bin/env python3
"""What the rights check costs a request, on loopback: one headless server restricted to its
users, writes on (so every PUT below takes the same path), with three users (one without rules, one with a rule on the whole share,
one with rules on three folders deep in the tree), asked for a small file four folders deep
over one kept-alive connection per subject. The reference is the user without rules in the
same run, who is checked exactly as before there were rights: each row prints requests per
second, best of ROUNDS, and its ratio to the reference of its method (GET, and a PUT of a
new file each time; the files removed after).
Bounded: REQUESTS per round, every socket with a timeout, the server stopped at the end.
Usage: bench/rights.py TARVELO_BINARY [--quick]
"""
import base64
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import free_port  # noqa: E402

QUICK = "--quick" in sys.argv
REQUESTS = 2_000 if QUICK else 10_000
ROUNDS = 3
TARGET = "/a/b/c/d/pagina.txt"
USERS = [  # name, password, --rights, --folder
    ("libre", "clave-libre-1", None, None),
    ("entera", "clave-entera-2", "modificar", None),
    ("honda", "clave-honda-3", "modificar", "/a/b/c"),
]


def start(exe, work, root):
    settings = os.path.join(work, "tarvelo.ini")
    with open(settings, "wb") as f:
        f.write(b"[httpservercfg]\r\nlistardir=1\r\nusarusers=0\r\nhistorial=0\r\n")
    for name, password, right, folder in USERS:
        argv = [exe, "--settings", settings, "--add-user", name]
        if right:
            argv += ["--rights", right]
        if folder:
            argv += ["--folder", folder]
        subprocess.run(argv, input=(password + "\n").encode(), check=True, stdout=subprocess.DEVNULL, timeout=60)
    # More rules, so the most specific one is looked for among several.
    subprocess.run([exe, "--settings", settings, "--set-rights", "honda", "--rights", "leer", "--folder", "/a"],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    subprocess.run([exe, "--settings", settings, "--set-rights", "honda", "--rights", "subir", "--folder", "/a/b"],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    port = free_port()
    proc = subprocess.Popen([exe, "--headless", "--settings", settings, "--root", root, "--port", str(port),
                             "--restricted", "--write", "-b", "127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/")
            c.getresponse().read()
            c.close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("the server did not start")


def rate(port, method, path, auth, body=b"", count=REQUESTS):
    headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()} if auth else {}
    best = 0.0
    for _ in range(ROUNDS):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        began = time.perf_counter()
        for i in range(count):
            target = path.format(i=i)
            c.request(method, target, body=body, headers=headers)
            r = c.getresponse()
            r.read()
            if r.status >= 400:
                raise SystemExit(f"{method} {target} as {auth or 'cualquiera'}: {r.status}")
        best = max(best, count / (time.perf_counter() - began))
        c.close()
    return best


def main():
    exe = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="tarvelo-rights-")
    root = os.path.join(work, "raiz")
    os.makedirs(os.path.join(root, "a/b/c/d"))
    with open(os.path.join(root, TARGET[1:]), "wb") as f:
        f.write(b"x" * 512)
    proc, port = start(exe, work, root)
    try:
        writes = REQUESTS // 5
        rows = []
        for method in ("GET", "PUT"):
            reference = None
            for name, password, right, folder in USERS:
                label = f"{method}, {name} ({right or 'sin reglas'}{' en ' + folder if folder else ''})"
                if method == "GET":
                    value = rate(port, "GET", TARGET, f"{name}:{password}")
                else:
                    value = rate(port, "PUT", "/a/b/c/d/n{i}-" + name + ".txt", f"{name}:{password}", b"y" * 64, writes)
                    for entry in os.listdir(os.path.join(root, "a/b/c/d")):
                        if entry.startswith("n"):
                            os.remove(os.path.join(root, "a/b/c/d", entry))
                reference = reference or value
                rows.append((label + (" (reference)" if value is reference else ""), value, reference))
        print(f"{'Rights check (requests per second, best of ' + str(ROUNDS) + ')':52} {'req/s':>9} {'ratio':>6}")
        for label, value, reference in rows:
            print(f"{label:52} {value:9.0f} {value / reference:6.2f}")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
