"""Caps announcing themselves by mDNS: a zeroconf responder on 127.0.0.1.

Run it as its own process inside a network namespace that the test made
(loopback up, multicast on, 224.0.0.0/4 routed to lo): it never sends
outside it. It reads commands from stdin, one JSON object per line, and
answers each with one line on stdout, "ok" or "error: ...":

    {"op": "register", "name": "cap-1", "port": 4321,
     "txt": [["model", "W32"], ["sn", "A1"], ["flag", null], ["raw", {"hex": "ff"}]],
     "addresses": ["127.0.0.1", "::1"], "host": "cap-1.local."}
    {"op": "unregister", "name": "cap-1"}
    {"op": "quit"}

TXT entries keep their order and their keys' letter case; a null value is a
key without "=", {"hex": ...} gives raw bytes. "addresses" may be empty: the
service is then announced with no A or AAAA record.

--share-as-other-user binds the responder's sockets as another user and
adds a socket that holds port 5353 by SO_REUSEPORT alone, so a browser of
the first user cannot share the port and has to ask from a port of its own.
"""
import argparse
import json
import os
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

SERVICE_TYPE = "_velmora-eeg._tcp.local."
OTHER_UID = 65534


def txt_properties(entries):
    props = {}
    for key, value in entries:
        if isinstance(value, dict):
            value = bytes.fromhex(value["hex"])
        elif isinstance(value, str):
            value = value.encode()
        props[key.encode()] = value
    return props


def service_info(spec):
    name = spec["name"]
    return ServiceInfo(
        SERVICE_TYPE,
        f"{name}.{SERVICE_TYPE}",
        port=spec["port"],
        properties=txt_properties(spec.get("txt", [])),
        server=spec.get("host", f"{name}.local."),
        parsed_addresses=spec.get("addresses", ["127.0.0.1"]),
    )


def port_holder():
    """A socket on 5353 with SO_REUSEPORT only: another user's socket cannot join it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", 5353))
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--share-as-other-user", action="store_true")
    args = ap.parse_args()

    holder = None
    if args.share_as_other_user:
        os.seteuid(OTHER_UID)  # sockets take the effective user at creation
    try:
        zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
        if args.share_as_other_user:
            holder = port_holder()
    finally:
        if args.share_as_other_user:
            os.seteuid(0)

    services = {}
    print("ready", flush=True)
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            cmd = json.loads(line)
            try:
                if cmd["op"] == "register":
                    info = service_info(cmd)
                    zc.register_service(info, allow_name_change=False)
                    services[cmd["name"]] = info
                elif cmd["op"] == "unregister":
                    zc.unregister_service(services.pop(cmd["name"]))
                elif cmd["op"] == "quit":
                    print("ok", flush=True)
                    break
                else:
                    raise ValueError(f"unknown op {cmd['op']!r}")
                print("ok", flush=True)
            except Exception as exc:  # reported to the test, which fails on it
                print(f"error: {exc!r}", flush=True)
    finally:
        zc.close()
        if holder is not None:
            holder.close()


if __name__ == "__main__":
    main()
