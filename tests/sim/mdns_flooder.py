"""A host that floods the network with service instances that have no address.

It announces `--count` instances of the cap's service type, each with a PTR,
an SRV (to a host of its own that never gets an address) and a TXT, and
nothing else: no address records, and it answers no question. The records
of one instance share a datagram; datagrams go out paced (`--gap` seconds
apart), from `--source` (another address of the namespace's loopback, so
the flood comes from a host other than the caps'), and the whole flood is
sent again every `--every` seconds, as a sender that keeps its names alive.

Run it as its own process inside the test's network namespace. It prints
"ready" once the first flood is out, and answers {"op": "quit"} on stdin
with "ok" (the protocol of mdns_asked_responder.py).
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time

from mdns_asked_responder import GROUP, MAX_DATAGRAM, PORT, PTR, SERVICE_TYPE, SRV, TXT, Record, encode_name, txt_rdata


def instance_records(prefix, i, ttl):
    instance = (f"{prefix}{i}", *SERVICE_TYPE)
    host = (f"{prefix}{i}", "local")
    return [Record(SERVICE_TYPE, PTR, ttl, encode_name(instance), False),
            Record(instance, SRV, ttl, struct.pack("!HHH", 0, 0, 4000) + encode_name(host), True),
            Record(instance, TXT, ttl, txt_rdata([("sn", f"F{i}")]), True)]


def datagrams(prefix, count, ttl):
    """Announcements, each instance's records whole in one datagram."""
    out, batch, size = [], [], 12
    for i in range(count):
        wire = b"".join(r.wire() for r in instance_records(prefix, i, ttl))
        if batch and size + len(wire) > MAX_DATAGRAM:
            out.append(batch)
            batch, size = [], 12
        batch.append(wire)
        size += len(wire)
    if batch:
        out.append(batch)
    return [struct.pack("!HHHHHH", 0, 0x8400, 0, 3 * len(b), 0, 0) + b"".join(b) for b in out]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prefix", default="zz-flood-")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--ttl", type=int, default=4500)
    ap.add_argument("--source", default="127.0.0.2")
    ap.add_argument("--gap", type=float, default=0.01)
    ap.add_argument("--every", type=float, default=1.0)
    args = ap.parse_args()

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((args.source, PORT))  # a unicast address: the group's queries never reach it
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.source))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    messages = datagrams(args.prefix, args.count, args.ttl)
    stop = threading.Event()
    first = threading.Event()

    def flood():
        while not stop.is_set():
            started = time.monotonic()
            for m in messages:
                s.sendto(m, (GROUP, PORT))
                time.sleep(args.gap)
            first.set()
            stop.wait(max(0.0, args.every - (time.monotonic() - started)))

    threading.Thread(target=flood, daemon=True).start()
    first.wait()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() and json.loads(line).get("op") == "quit":
            break
        if line.strip():
            print("error: only quit is known", flush=True)
    stop.set()
    print("ok", flush=True)


if __name__ == "__main__":
    main()
