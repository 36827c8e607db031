"""A parser has one dispatch, which reads the channel that every copy of the
parser shares: frames from the peer and frames the Python parser decodes
through its own receive_data are handled once, however many starts (the
parser's own, a transport's, several transports') share it, and the last
connection or port to end takes it with it (a new start brings one back)."""
import pytest

from transport_script import run_scenario

LINKS = {
    "tcp": """
class Link:
    def __init__(self):
        self.peer = TcpPeer("127.0.0.1")
        self.client = None
        self.opened = 0

    async def open(self):
        if self.client is None:
            await self.peer.__aenter__()
            self.client = rdz.PyTcpClient("127.0.0.1", self.peer.port)

    async def start(self, parser):
        await asyncio.wait_for(self.client.start_data_stream(parser), 10)
        self.opened += 1
        await self.peer.accepted(self.opened)

    async def send(self, data):
        await self.peer.send(data)

    async def close(self):
        self.peer.close()
        await until(lambda: lines(TCP, "WARNING").count("Connection closed by peer.") == self.opened)

    async def finish(self):
        await self.peer.__aexit__(None, None, None)
""",
    "pty": """
class Link:
    def __init__(self):
        self.dev = None
        self.stream = None
        self.ended = 0

    async def open(self):
        self.dev = PtyDevice()

    async def start(self, parser):
        self.stream = rdz.PySerialStream(self.dev.path, 115200)
        await asyncio.wait_for(self.stream.start_data_stream(parser), 10)

    async def send(self, data):
        self.dev.write(data)

    async def close(self):
        self.dev.close()
        self.ended += 1
        await until(lambda: lines(PORT, "INFO").count("listen_serial_stream, end of loop")
                    + sum(m.startswith("failed to read from serial port: ") for m in lines(PORT, "ERROR"))
                    == self.ended)

    async def finish(self):
        self.dev.close()
""",
}


HANDLED = """
from collections import Counter

async def handled(expected):
    # Waits for `expected` ({msg id: times}), then a little longer for extras.
    await until(lambda: sum(Counter(ids()).values()) >= sum(expected.values()))
    await asyncio.sleep(0.3)
    got = Counter(ids())
    del CALLS[:]
    assert got == Counter(expected), (got, expected)
"""


@pytest.mark.parametrize("link", sorted(LINKS))
def test_peer_and_hand_frames_once(probe, link):
    run_scenario(probe, dispatch=True, code=LINKS[link] + HANDLED + """
async def main():
    parser = rdz.MessageParser("dev-1", rdz.MsgType.Pasko)
    link = Link()
    await link.open()
    await link.start(parser)
    await link.send(dongle_reply(PB, 1))
    parser.receive_data(dongle_reply(PB, 2))
    await handled({1: 1, 2: 1})

    # The peer goes; after a new start, each frame is still handled once.
    await link.close()
    await asyncio.sleep(0.3)
    await link.open()
    await link.start(parser)
    parser.receive_data(dongle_reply(PB, 3))
    await link.send(dongle_reply(PB, 4))
    await handled({3: 1, 4: 1})

    # The parser's own start on top, twice: still once each.
    await parser.start_message_stream()
    await parser.start_message_stream()
    await link.send(dongle_reply(PB, 5))
    parser.receive_data(dongle_reply(PB, 6))
    await handled({5: 1, 6: 1})

    # The peer goes: the parser's own dispatch goes on alone, and the next
    # start joins it.
    await link.close()
    parser.receive_data(dongle_reply(PB, 7))
    await handled({7: 1})
    await link.open()
    await link.start(parser)
    await link.send(dongle_reply(PB, 8))
    await handled({8: 1})
    await link.finish()

asyncio.run(main())
""")


def test_two_streams_fed_into_one_parser_are_each_handled_once(probe):
    # A port and a connection, each with its own copy of the parser (so
    # neither joins the other's frames), and the Python parser itself.
    links = "".join(LINKS[k].replace("class Link:", f"class {k.capitalize()}Link:") for k in sorted(LINKS))
    run_scenario(probe, dispatch=True, code=links + HANDLED + """
async def main():
    parser = rdz.MessageParser("dev-1", rdz.MsgType.Pasko)
    tcp, pty = TcpLink(), PtyLink()
    for link in (tcp, pty):
        await link.open()
        await link.start(parser)
    # Frames cut in two, the halves of each stream interleaved in time.
    a, b = dongle_reply(PB, 1), dongle_reply(PB, 2)
    await tcp.send(a[:5])
    await pty.send(b[:7])
    parser.receive_data(dongle_reply(PB, 3))
    await tcp.send(a[5:])
    await pty.send(b[7:])
    await handled({1: 1, 2: 1, 3: 1})

    # One ends; the other is still handled, once.
    await tcp.close()
    await pty.send(dongle_reply(PB, 4))
    await handled({4: 1})
    await tcp.finish()
    await pty.finish()

asyncio.run(main())
""")
