"""A transport's dispatch reads the channel that every copy of the parser
shares: frames from the peer and frames the Python parser decodes through its
own receive_data are handled once per running dispatch, and a connection or
port that ended takes its dispatch with it (a new start adds one, never two)."""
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


@pytest.mark.parametrize("link", sorted(LINKS))
def test_peer_and_hand_frames_once_per_dispatch(probe, link):
    run_scenario(probe, dispatch=True, code=LINKS[link] + """
from collections import Counter

async def handled(expected):
    # Waits for `expected` ({msg id: times}), then a little longer for extras.
    await until(lambda: sum(Counter(ids()).values()) >= sum(expected.values()))
    await asyncio.sleep(0.3)
    got = Counter(ids())
    del CALLS[:]
    assert got == Counter(expected), (got, expected)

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

    # A dispatch of the parser's own on top: everything twice.
    await parser.start_message_stream()
    await link.send(dongle_reply(PB, 5))
    parser.receive_data(dongle_reply(PB, 6))
    await handled({5: 2, 6: 2})
    await link.finish()

asyncio.run(main())
""")
