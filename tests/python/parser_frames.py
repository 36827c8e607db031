"""Frames written by the tests with their own CRC code, and the three
families' messages from the Python protobuf package compiled from our .proto
files: the parser is checked against these, never against our encoder."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "sim"))

import schemas  # noqa: E402


def pb2():
    """{'orvex': orvex_pb2, 'wendle': ..., 'pasko': ...}; fails when protoc or protobuf is missing."""
    return {name: schemas.load(name) for name in ("options", "orvex", "wendle", "pasko")}


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def crc32_words(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for i in range(0, len(data), 4):
        crc ^= int.from_bytes(data[i:i + 4].ljust(4, b"\0"), "little")
        for _ in range(32):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def v2_frame(project: int, source: int, destination: int, payload: bytes) -> bytes:
    body = (b"VLMR" + bytes([2, project]) + len(payload).to_bytes(2, "little")
            + bytes([source, destination, 0]) + payload)
    return body + crc16(body).to_bytes(2, "little")


def kit_frame(message, source: int = 2, destination: int = 1) -> bytes:
    """A kit frame; the default pair is the dongle to the application."""
    return v2_frame(0x0C, source, destination, message.SerializeToString())


def cap_frame(message, source: int = 1, destination: int = 2) -> bytes:
    """A cap frame; the default pair is the Bluetooth LE module to the application."""
    return v2_frame(0x0B, source, destination, message.SerializeToString())


def hand_frame(message, destination: int = 3, source: int = 2) -> bytes:
    """A hand frame (big-endian length, word padding, CRC-32); default: motor board to application."""
    payload = message.SerializeToString()
    body = b"VlMp" + bytes([destination, source]) + len(payload).to_bytes(2, "big") + payload
    body += b"\0" * (-len(body) % 4)
    return body + crc32_words(body).to_bytes(4, "big")
