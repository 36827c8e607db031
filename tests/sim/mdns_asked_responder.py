"""Caps that answer mDNS questions and nothing more, on raw sockets.

Unlike zeroconf, which volunteers every record a browser may want, this
responder answers each question with the records of exactly that name and
type: no additional records, so a browser has to ask for everything it
needs, and again before its records expire. Run it as its own process
inside a network namespace that the test made (loopback up, multicast on,
224.0.0.0/4 routed to lo): it never sends outside it.

It reads commands from stdin, one JSON object per line, and answers each
with one line on stdout, "ok", "ok <json>" or "error: ...":

    {"op": "register", "name": "cap.v2", "port": 4321, "host": "cap-1.local.",
     "addresses": ["127.0.0.2"], "txt": [["sn", "A1"]],
     "ttl": {"ptr": 4500, "srv": 120, "txt": 4500, "addr": 120}}
        "name" is one label: a dot in it stays inside the label.
    {"op": "pointers", "prefix": "bogus-", "count": 300, "ttl": 4500}
        pointers to instances that have no records, answered before the
        instances registered after them
    {"op": "move", "host": "cap-1.local.", "addresses": ["127.0.0.3"], "flush": true}
        the host's addresses change; the new ones are announced at once,
        with the cache-flush bit or without it
    {"op": "asked"}  -> ok [[labels, type], ...]: the questions received so far
    {"op": "quit"}

Records are written without name compression, several per datagram up to
about 1400 bytes. SRV, TXT, A and AAAA carry the cache-flush bit (unless a
move says otherwise), PTR never does. A query from a port other than 5353
gets a unicast reply with its id and question and no cache-flush bits.
"""
import ipaddress
import json
import socket
import struct
import sys
import threading

SERVICE_TYPE = ("_velmora-eeg", "_tcp", "local")
GROUP = "224.0.0.251"
PORT = 5353
PTR, TXT, SRV, A, AAAA, ANY = 12, 16, 33, 1, 28, 255
TYPE_NAMES = {PTR: "PTR", TXT: "TXT", SRV: "SRV", A: "A", AAAA: "AAAA", ANY: "ANY"}
FLUSH = 0x8000
MAX_DATAGRAM = 1400
DEFAULT_TTL = {"ptr": 4500, "srv": 120, "txt": 4500, "addr": 120}


def labels_of(dotted):
    return tuple(label for label in dotted.rstrip(".").split(".") if label)


def encode_name(labels):
    out = bytearray()
    for label in labels:
        raw = label.encode()
        if not 0 < len(raw) < 64:
            raise ValueError(f"label of {len(raw)} bytes")
        out += bytes([len(raw)]) + raw
    return bytes(out + b"\x00")


def read_name(data, at):
    """(labels, offset after the name); pointers followed backwards only."""
    labels, end, limit = [], None, at
    while True:
        length = data[at]
        if length & 0xC0 == 0xC0:
            target = (length & 0x3F) << 8 | data[at + 1]
            if target >= limit:
                raise ValueError("pointer does not point backwards")
            end = at + 2 if end is None else end
            at = limit = target
            continue
        if length == 0:
            return tuple(labels), (at + 1 if end is None else end)
        labels.append(data[at + 1:at + 1 + length].decode(errors="replace"))
        at += 1 + length


def folded(labels):
    return tuple(label.lower() for label in labels)


class Record:
    def __init__(self, labels, rtype, ttl, rdata, flush):
        self.labels, self.rtype, self.ttl, self.rdata, self.flush = labels, rtype, ttl, rdata, flush

    def wire(self, flush_allowed=True):
        cls = 1 | (FLUSH if self.flush and flush_allowed else 0)
        return encode_name(self.labels) + struct.pack("!HHIH", self.rtype, cls, self.ttl, len(self.rdata)) + self.rdata


def txt_rdata(entries):
    out = bytearray()
    for key, value in entries:
        item = key.encode()
        if isinstance(value, dict):
            item += b"=" + bytes.fromhex(value["hex"])
        elif value is not None:
            item += b"=" + value.encode()
        out += bytes([len(item)]) + item
    return bytes(out) or b"\x00"


def address_record(host, text, ttl, flush):
    ip = ipaddress.ip_address(text)
    return Record(host, A if ip.version == 4 else AAAA, ttl, ip.packed, flush)


class Responder:
    def __init__(self):
        self.lock = threading.Lock()
        self.records = []  # in the order they are answered
        self.asked = []
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("0.0.0.0", PORT))
        lo = socket.inet_aton("127.0.0.1")
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + lo)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, lo)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        self.sock = s
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    # --- commands ---------------------------------------------------------

    def register(self, name, port, host=None, addresses=("127.0.0.1",), txt=(), ttl=None):
        ttl = {**DEFAULT_TTL, **(ttl or {})}
        instance = (name, *SERVICE_TYPE)
        host = labels_of(host or f"{name}.local.")
        with self.lock:
            self.records.append(Record(SERVICE_TYPE, PTR, ttl["ptr"], encode_name(instance), False))
            self.records.append(Record(instance, SRV, ttl["srv"],
                                       struct.pack("!HHH", 0, 0, port) + encode_name(host), True))
            self.records.append(Record(instance, TXT, ttl["txt"], txt_rdata(txt), True))
            for a in addresses:
                self.records.append(address_record(host, a, ttl["addr"], True))

    def pointers(self, prefix, count, ttl=DEFAULT_TTL["ptr"]):
        with self.lock:
            for i in range(count):
                target = encode_name((f"{prefix}{i}", *SERVICE_TYPE))
                self.records.append(Record(SERVICE_TYPE, PTR, ttl, target, False))

    def move(self, host, addresses, flush=True):
        host = labels_of(host)
        with self.lock:
            old = [r for r in self.records if r.rtype in (A, AAAA) and folded(r.labels) == folded(host)]
            ttl = old[0].ttl if old else DEFAULT_TTL["addr"]
            self.records = [r for r in self.records if r not in old]
            new = [address_record(host, a, ttl, flush) for a in addresses]
            self.records += new
        self.send(0, [], new, (GROUP, PORT))

    # --- the wire -----------------------------------------------------------

    def serve(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(9000)
            except OSError:
                return
            try:
                self.answer(data, sender)
            except (ValueError, IndexError, struct.error):
                pass  # not a query we can read

    def answer(self, data, sender):
        qid, flags, qdcount = struct.unpack_from("!HHH", data)
        if flags & 0x8000:
            return  # a response (our own, or another responder's)
        at, questions = 12, []
        for _ in range(qdcount):
            labels, at = read_name(data, at)
            qtype, qclass = struct.unpack_from("!HH", data, at)
            at += 4
            questions.append((labels, qtype, qclass))
        legacy = sender[1] != PORT
        answers = []
        with self.lock:
            for labels, qtype, _ in questions:
                self.asked.append([list(labels), TYPE_NAMES.get(qtype, str(qtype))])
                answers += [r for r in self.records
                            if folded(r.labels) == folded(labels) and qtype in (r.rtype, ANY) and r not in answers]
        if answers:
            self.send(qid if legacy else 0, questions if legacy else [], answers,
                      sender if legacy else (GROUP, PORT), flush_allowed=not legacy)

    def send(self, qid, questions, records, to, flush_allowed=True):
        head = b"".join(encode_name(q[0]) + struct.pack("!HH", q[1], q[2] & 0x7FFF) for q in questions)
        batch = []
        for wire in (r.wire(flush_allowed) for r in records):
            if batch and 12 + len(head) + sum(map(len, batch)) + len(wire) > MAX_DATAGRAM:
                self.send_one(qid, len(questions), head, batch, to)
                batch = []
            batch.append(wire)
        if batch:
            self.send_one(qid, len(questions), head, batch, to)

    def send_one(self, qid, qdcount, head, batch, to):
        message = struct.pack("!HHHHHH", qid, 0x8400, qdcount, len(batch), 0, 0) + head + b"".join(batch)
        self.sock.sendto(message, to)


def main():
    responder = Responder()
    print("ready", flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.pop("op")
        try:
            if op == "quit":
                print("ok", flush=True)
                break
            if op == "asked":
                with responder.lock:
                    print("ok " + json.dumps(responder.asked), flush=True)
                continue
            if op not in ("register", "pointers", "move"):
                raise ValueError(f"unknown op {op!r}")
            getattr(responder, op)(**cmd)
            print("ok", flush=True)
        except Exception as exc:  # reported to the test, which fails on it
            print(f"error: {exc!r}", flush=True)
    responder.sock.close()


if __name__ == "__main__":
    main()
