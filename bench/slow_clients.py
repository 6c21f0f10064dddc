"""[s] A side request among SLOW slow clients: they arrive at once, from many loopback
addresses (100 to an address: the server holds at most 128 from one), each sends half a
request and then one more header line every TRICKLE_EVERY seconds, never the end of it.
Meanwhile a client of its own address asks for 1k.bin again and again, each on a new
connection, from just before the crowd starts until the crowd has trickled for HOLD
seconds. Called from bench.py (group s), one server alone on the machine at a time.
"""
import socket
import statistics
import threading
import time

SLOW, TRICKLE_EVERY, HOLD = 1000, 0.5, 2.0
SIDE = "127.0.0.200"


def crowd_source(i):
    return f"127.0.{1 + i // 100 // 250}.{1 + i // 100 % 250}"


def side_get(port, timeout=10.0):
    """One GET of 1k.bin on a new connection: milliseconds until the whole answer, or None."""
    start = time.monotonic()
    try:
        with socket.socket() as s:
            s.settimeout(timeout)
            s.bind((SIDE, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            got = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                got += part
        return (time.monotonic() - start) * 1000 if got.startswith(b"HTTP/1.1 200") and len(got) > 1024 else None
    except OSError:
        return None


def slow_clients(server):
    """Returns (median ms, worst ms, side requests that failed, slow clients still held at the end)."""
    times, failed = [], [0]
    stop = threading.Event()

    def side():
        while not stop.is_set():
            ms = side_get(server.port)
            if ms is None:
                failed[0] += 1
            else:
                times.append(ms)
            time.sleep(0.01)

    asker = threading.Thread(target=side)
    asker.start()
    time.sleep(0.2)   # a few side requests before the crowd: the quiet figure is among them
    held = []
    try:
        for i in range(SLOW):
            s = socket.socket()
            s.setblocking(False)
            s.bind((crowd_source(i), 0))
            try:
                s.connect(("127.0.0.1", server.port))
            except BlockingIOError:
                pass
            held.append(s)
        for s in held:   # connected (or refused) within a bound, then half a request each
            s.settimeout(10)
            try:
                s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: bench\r\n")
            except OSError:
                pass
        end = time.monotonic() + HOLD
        while time.monotonic() < end:
            time.sleep(TRICKLE_EVERY)
            for s in held:
                try:
                    s.send(b"X-Slow: 1\r\n")
                except OSError:
                    pass
        alive = 0
        for s in held:
            s.setblocking(False)
            try:
                s.recv(1)   # closed or answered: let go
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
    finally:
        stop.set()
        asker.join(30)
        for s in held:
            s.close()
    return (statistics.median(times) if times else 0.0, max(times) if times else 0.0, failed[0], alive)
