"""Kit frames built by the tests themselves: our own CRC-16/MODBUS and the
Python protobuf package compiled from our .proto files, never our encoder."""
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "sim"))

import schemas  # noqa: E402


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


assert crc16_modbus(b"123456789") == 0x4B37


def pasko_pb2():
    """The kit's messages from protoc --python_out (fails, never skips, without protoc)."""
    return schemas.load("pasko")


def kit_frame(payload, src=2, dst=1):
    """A kit frame (header version 2, 11-byte header), from the dongle to the app by default."""
    head = b"VLMR\x02\x0c" + len(payload).to_bytes(2, "little") + bytes([src, dst, 0])
    body = head + payload
    return body + crc16_modbus(body).to_bytes(2, "little")


def dongle_reply(pb, msg_id):
    """A Dongle2App frame whose DongleApp carries `msg_id`."""
    return kit_frame(pb.DongleApp(msg_id=msg_id).SerializeToString())


def msg_ids(calls):
    """The msgId of each (device id, JSON) callback call, in order."""
    def find(node):
        if isinstance(node, dict):
            if "msgId" in node:
                return node["msgId"]
            for v in node.values():
                r = find(v)
                if r is not None:
                    return r
        return None
    return [find(json.loads(text)) for _, text in calls]
