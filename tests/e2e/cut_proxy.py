#!/usr/bin/env python3
"""A loopback proxy that drops connections as a failing network would: it forwards to
127.0.0.1:PORT and, each time the bytes sent by clients (all connections together) pass the
next of the given counts, cuts the connection that passed it, on both sides at once.

  cut_proxy.py PORT [--rate BYTES_PER_SECOND] COUNT...

With a rate, what clients send is passed on no faster, as over a slow network.

Prints "port N" once it listens, one "cut N" line per cut and, as each connection ends, "sent N"
with the bytes clients sent so far; runs until it is ended.
"""
import socket, sys, threading, time

target = int(sys.argv[1])
args = sys.argv[2:]
rate = 0
if args[:1] == ["--rate"]:
    rate = int(args[1])
    args = args[2:]
cuts = sorted(int(c) for c in args)
lock = threading.Lock()
sent = 0


def pump(src, dst, pair, upstream):
    global sent
    try:
        while True:
            data = src.recv(16384 if rate else 65536)
            if not data:
                break
            if rate and upstream:
                time.sleep(len(data) / rate)
            if upstream:
                with lock:
                    before = sent
                    sent += len(data)
                    cut = next((c for c in cuts if before < c <= sent), None)
                    if cut is not None:
                        cuts.remove(cut)
                if cut is not None:
                    dst.sendall(data[:cut - before])
                    print("cut", cut, flush=True)
                    break
            dst.sendall(data)
    except OSError:
        pass
    for s in pair:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    if upstream:
        with lock:
            print("sent", sent, flush=True)


def serve(listener):
    while True:
        client, _ = listener.accept()
        server = socket.create_connection(("127.0.0.1", target))
        pair = (client, server)
        threading.Thread(target=pump, args=(client, server, pair, True), daemon=True).start()
        threading.Thread(target=pump, args=(server, client, pair, False), daemon=True).start()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print("port", listener.getsockname()[1], flush=True)
threading.Thread(target=serve, args=(listener,), daemon=True).start()
threading.Event().wait()
