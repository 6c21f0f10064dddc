#!/usr/bin/env python3
"""The phone of the announcement test: browses _http._tcp over the wire with python3-zeroconf
on the address given, and prints one JSON line per service found (with its port, its TXT
path and the status of a GET of its address) or gone."""
import json
import sys
import time
import urllib.request

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

KIND = "_http._tcp.local."


def say(**event):
    event["t"] = time.monotonic()
    print(json.dumps(event), flush=True)


def changed(zeroconf, service_type, name, state_change):
    short = name[: -len("." + service_type)]
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=10000)
        if not info:
            return
        path = (info.properties or {}).get(b"path", b"").decode()
        address = info.parsed_addresses()[0]
        try:
            with urllib.request.urlopen(f"http://{address}:{info.port}{path}", timeout=10) as r:
                status = r.status
        except Exception as e:  # the test prints what the phone saw
            status = str(e)
        say(event="found", name=short, port=info.port, path=path, address=address, status=status)
    elif state_change is ServiceStateChange.Removed:
        say(event="gone", name=short)


zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
ServiceBrowser(zc, KIND, handlers=[changed])
say(event="ready", name="")
try:
    time.sleep(600)
finally:
    zc.close()
