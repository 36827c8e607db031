"""Resident memory while a long stream runs through a parser.

The same BENCH_STREAM_MB megabytes of kit frames (sensor samples that the
dispatch takes and drops, then one reply that reaches the message-response
callback as an end mark) go through a MessageParser, each run in a child
process of its own:

- feed: Python hands them to receive_data in 40960-byte chunks (the largest
  socket read), with start_message_stream running: the reference;
- tcp paced: a peer process writes them into a live connection that
  PyTcpClient.start_data_stream feeds to the parser, at BENCH_STREAM_RATE
  MB/s (a rate the parser keeps up with, as with a device);
- tcp flat out: the same as fast as loopback goes, which outruns the parser:
  the chunks not parsed yet wait in the connection's channel, whose capacity
  bounds them.

Printed: the peak resident growth of each, in MB. Goal: a paced connection
holds no more than the reference plus 10 MB; what a chunk left behind once
parsed would show as growth in proportion to the stream.
"""
import os
import socket
import subprocess
import sys

MB = int(os.environ.get("BENCH_STREAM_MB", "250"))
RATE = float(os.environ.get("BENCH_STREAM_RATE", "50"))
CHUNK = 40960
FRAME_BYTES = 64  # payload of one sample frame


def crc_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


TABLE = crc_table()


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ TABLE[(crc ^ b) & 0xFF]
    return crc


def kit_frame(payload, src, dst=1):
    head = b"VLMR\x02\x0c" + len(payload).to_bytes(2, "little") + bytes([src, dst, 0])
    body = head + payload
    return body + crc16_modbus(body).to_bytes(2, "little")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def sample_frame(seq):
    """Sensor2App with magnetometer data only: the dispatch takes it and does nothing."""
    mag = b"\x08" + varint(seq) + field(4, bytes(range(FRAME_BYTES)))
    return kit_frame(field(12, mag), src=3)


def end_frame():
    """Dongle2App {msg_id: 7}: reaches the message-response callback."""
    return kit_frame(b"\x08\x07", src=2)


def block():
    """About 1 MB of whole sample frames."""
    frames = [sample_frame(i) for i in range(1 << 14)]
    out = b"".join(frames)
    reps = max(1, (1 << 20) // len(out))
    return out * reps


def rss_kb(field_name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise RuntimeError(field_name)


def peer(port_file, rate):
    """Writes MB megabytes (at `rate` MB/s, 0: flat out) and the end mark into
    one connection, then waits for its end."""
    import time
    data = block()
    srv = socket.create_server(("127.0.0.1", 0))
    with open(port_file, "w") as f:
        f.write(str(srv.getsockname()[1]))
    conn, _ = srv.accept()
    sent = 0
    t0 = time.perf_counter()
    piece = 1 << 16 if rate else len(data)
    while sent < MB << 20:
        for at in range(0, len(data), piece):
            conn.sendall(data[at:at + piece])
            sent += min(piece, len(data) - at)
            ahead = sent / (rate * (1 << 20)) - (time.perf_counter() - t0) if rate else 0
            if ahead > 0:
                time.sleep(ahead)
    conn.sendall(end_frame())
    while conn.recv(65536):
        pass


def child(mode, rate):
    import asyncio
    import logging
    import tempfile
    import time
    logging.getLogger("ra_duvuvi_zaz").setLevel(logging.ERROR)
    import ra_duvuvi_zaz as rdz

    async def main():
        done = asyncio.Event()
        loop = asyncio.get_running_loop()
        rdz.set_msg_resp_callback(lambda _id, _text: loop.call_soon_threadsafe(done.set))
        parser = rdz.MessageParser("bench", rdz.MsgType.Pasko)
        data = block() if mode == "feed" else None
        proc = None
        if mode == "tcp":
            port_file = tempfile.mktemp(prefix="rdz-bench-port-")
            proc = subprocess.Popen([sys.executable, __file__, "peer", port_file, str(rate)])
            while not (os.path.exists(port_file) and open(port_file).read()):
                await asyncio.sleep(0.01)
            port = int(open(port_file).read())
            os.unlink(port_file)
            client = rdz.PyTcpClient("127.0.0.1", port)
        await asyncio.sleep(0.2)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak
        base = rss_kb("VmRSS")
        t0 = time.perf_counter()
        if mode == "tcp":
            await client.start_data_stream(parser)
        else:
            await parser.start_message_stream()
            fed = 0
            while fed < MB << 20:
                for at in range(0, len(data), CHUNK):
                    parser.receive_data(data[at:at + CHUNK])
                fed += len(data)
            parser.receive_data(end_frame())
        await asyncio.wait_for(done.wait(), 600)
        seconds = time.perf_counter() - t0
        peak = rss_kb("VmHWM")
        print(f"{(peak - base) / 1024:.1f} {seconds:.2f}")
        if proc is not None:
            proc.kill()
            proc.wait()
    asyncio.run(main())


def measure(mode, rate=0.0):
    out = subprocess.run([sys.executable, __file__, "child", mode, str(rate)], check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    feed, feed_s = measure("feed")
    paced, paced_s = measure("tcp", RATE)
    flat, flat_s = measure("tcp")
    print(f"{MB} MB of kit frames through a parser, peak resident growth:")
    print(f"  fed to receive_data (reference):     {feed:8.1f} MB  ({feed_s:.1f} s)")
    print(f"  live TCP connection, {RATE:g} MB/s:      {paced:8.1f} MB  ({paced_s:.1f} s)")
    print(f"  live TCP connection, flat out:       {flat:8.1f} MB  ({flat_s:.1f} s, chunks waiting for the parser)")
    print(f"  paced connection minus reference:    {paced - feed:8.1f} MB, goal < 10 MB: "
          f"{'ok' if paced - feed < 10 else 'MISSED'}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "peer":
        peer(sys.argv[2], float(sys.argv[3]))
    elif len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], float(sys.argv[3]))
    else:
        main()
