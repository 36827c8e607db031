"""PyTcpClient and PyTcpStream against asyncio TCP servers on both loopbacks."""
import asyncio
import socket

import pytest

import ra_duvuvi_zaz as rdz
from transport_script import run_scenario

HOSTS = ["127.0.0.1", "::1"]


@pytest.mark.parametrize("args, exc, text", [
    (("localhost", 80), ValueError, "Invalid IP address: localhost"),
    (("[::1]", 80), ValueError, "Invalid IP address: [::1]"),
    (("127.0.0.1:80", 80), ValueError, "Invalid IP address: 127.0.0.1:80"),
    ((" 127.0.0.1", 80), ValueError, "Invalid IP address:  127.0.0.1"),
    (("", 80), ValueError, "Invalid IP address: "),
    (("127.0.0.1", 70000), OverflowError, None),
    (("127.0.0.1", -1), OverflowError, None),
    ((b"127.0.0.1", 80), TypeError, "addr"),
    (("127.0.0.1", "80"), TypeError, "port"),
    (("127.0.0.1",), TypeError, None),
    (("127.0.0.1", 80, 1), TypeError, None),
])
def test_constructor_refusals(args, exc, text):
    with pytest.raises(exc) as info:
        rdz.PyTcpClient(*args)
    if text:
        assert (str(info.value) == text) if exc is ValueError else (text in str(info.value))


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1", "::ffff:10.0.0.1"])
def test_constructor_takes_ip_literals_by_position_or_keyword(addr):
    rdz.PyTcpClient(addr, 0)
    rdz.PyTcpClient(addr=addr, port=65535)


def test_binding_errors_come_before_any_awaitable():
    client = rdz.PyTcpClient("127.0.0.1", 9)
    for bad, exc in [((1, bytearray(b"x")), TypeError), ((1, "x"), TypeError), ((1, [1]), TypeError),
                     ((-1, b"x"), OverflowError), ((2**32, b"x"), OverflowError), (("1", b"x"), TypeError)]:
        with pytest.raises(exc):
            client.send_command(*bad)
    with pytest.raises(TypeError, match="py_parser"):
        client.start_data_stream(object())
    with pytest.raises(TypeError, match="No constructor defined for PyTcpStream"):
        rdz.PyTcpStream()


def test_send_before_any_start_fails():
    async def main():
        client = rdz.PyTcpClient("127.0.0.1", 9)
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(client.send_command(1, b"\x01"), 10)
        assert str(info.value) == "Failed to send command to TCP server: No active connection"
    asyncio.run(main())


@pytest.mark.parametrize("host", HOSTS)
def test_stream_send_close_and_reconnect(probe, host):
    run_scenario(probe, f"""
        async def main():
            async with TcpPeer({host!r}) as peer:
                client = probe.PyTcpClient({host!r}, peer.port)
                stream = probe.tcp_stream(client)
                await asyncio.wait_for(probe.tcp_connect(client), 10)
                await peer.accepted()
                assert f"Connecting to {host}:{{peer.port}}" in lines(TCP, "INFO"), LINES

                # Split writes arrive whole and in order, chunk borders aside.
                data = bytes(range(256)) * 4
                await peer.send(data, pieces=7)
                got = b""
                while len(got) < len(data):
                    got += await asyncio.wait_for(stream.__anext__(), 10)
                assert got == data

                # send_command writes exactly its bytes and resolves to the id.
                assert await asyncio.wait_for(client.send_command(4000000000, b"\\x00\\xffab"), 10) == 4000000000
                assert await peer.got(4) == b"\\x00\\xffab"

                # A second start on the live connection does not connect again.
                await asyncio.wait_for(probe.tcp_connect(client), 10)
                assert "Connection already exists." in lines(TCP, "WARNING")
                await asyncio.sleep(0.1)
                assert len(peer.conns) == 1

                # The peer closes: what was sent before still comes, then the stream ends.
                await peer.send(b"tail")
                peer.close()
                assert await asyncio.wait_for(stream.__anext__(), 10) == b"tail"
                for _ in range(2):
                    assert await fails(stream.__anext__()) == "Stream ended unexpectedly"
                await until(lambda: "Connection closed by peer." in lines(TCP, "WARNING"))
                await until(lambda: not probe.tcp_connected(client))
                assert await fails(client.send_command(5, b"x")) == \\
                    "Failed to send command to TCP server: No active connection"

                # A later start connects anew.
                stream2 = probe.tcp_stream(client)
                await asyncio.wait_for(probe.tcp_connect(client), 10)
                await peer.accepted(2)
                await peer.send(b"again")
                assert await asyncio.wait_for(stream2.__anext__(), 10) == b"again"
                assert lines(TCP, "INFO").count(f"Connecting to {host}:{{peer.port}}") == 2
        asyncio.run(main())
    """)


@pytest.mark.parametrize("host", HOSTS)
def test_refused_port_and_aborted_peer(probe, host):
    run_scenario(probe, f"""
        async def main():
            client = probe.PyTcpClient({host!r}, refused_port({host!r}))
            text = await fails(probe.tcp_connect(client))
            assert text.startswith("Failed to connect to TCP server: Connection refused"), text
            assert not probe.tcp_connected(client)

            async with TcpPeer({host!r}) as peer:
                client = probe.PyTcpClient({host!r}, peer.port)
                stream = probe.tcp_stream(client)
                await asyncio.wait_for(probe.tcp_connect(client), 10)
                await peer.accepted()
                peer.abort()
                assert await fails(stream.__anext__()) == "Stream ended unexpectedly"
                await until(lambda: not probe.tcp_connected(client))
                warns = lines(TCP, "WARNING")
                assert "Connection closed by peer." not in warns, warns
                assert [w for w in warns if w.startswith("Failed to read: ")] == [
                    'Failed to read: Os {{ code: 104, kind: ConnectionReset, '
                    'message: "Connection reset by peer" }}'], warns
                assert await fails(client.send_command(1, b"x")) == \\
                    "Failed to send command to TCP server: No active connection"
        asyncio.run(main())
    """)


def test_logged_send_after_the_peer_hung_up(probe):
    run_scenario(probe, """
        async def main():
            async with TcpPeer("127.0.0.1") as peer:
                client = probe.PyTcpClient("127.0.0.1", peer.port)
                await asyncio.wait_for(probe.tcp_connect(client), 10)
                await peer.accepted()
                probe.tcp_logged_send(client, 3, b"lead-off")
                assert await peer.got(8) == b"lead-off"
                peer.close()
                await until(lambda: not probe.tcp_connected(client))
                probe.tcp_logged_send(client, 4, b"lost")
                await until(lambda: lines(TCP, "ERROR"))
                assert lines(TCP, "ERROR") == \\
                    ["Failed to send command to TCP server: No active connection"]
        asyncio.run(main())
    """)


def test_stream_lag_and_end(probe):
    async def main():
        # More chunks than the channel holds: the reader lagged.
        stream = probe.tcp_stream_over([bytes([i % 256]) for i in range(16384 + 5)], False)
        assert stream.__aiter__() is stream
        with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
            await asyncio.wait_for(stream.__anext__(), 10)
        # Then it goes on with the oldest chunk still held.
        assert await asyncio.wait_for(stream.__anext__(), 10) == bytes([5])

        ended = probe.tcp_stream_over([b"a", b"bc"], True)
        got = []
        with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
            async for chunk in ended:
                got.append(chunk)
        assert got == [b"a", b"bc"]

        # A pending __anext__ stays pending until cancelled; the next one still works.
        idle = probe.tcp_stream_over([], False)
        pending = idle.__anext__()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(pending, 0.2)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(idle.__anext__(), 0.2)
    asyncio.run(main())


@pytest.mark.parametrize("host", HOSTS)
def test_frames_split_anywhere_are_dispatched_once(probe, host):
    run_scenario(probe, dispatch=True, code=f"""
        async def main():
            async with TcpPeer({host!r}) as peer:
                parser = rdz.MessageParser("cap-7", rdz.MsgType.Pasko)
                client = rdz.PyTcpClient({host!r}, peer.port)
                await asyncio.wait_for(client.start_data_stream(parser), 10)
                await peer.accepted()
                # Garbage, then frames split inside the prefix and inside the header.
                f1, f2, f3 = dongle_reply(PB, 1), dongle_reply(PB, 2), dongle_reply(PB, 3)
                junk = b"\\x00junk"
                stream = junk + f1 + b"VL" + f2 + f3
                # Inside the garbage, the first prefix, the first header, the "VL"
                # before the second frame, the second prefix and the second header.
                at2 = len(junk) + len(f1) + 2
                cuts = [3, len(junk) + 2, len(junk) + 9, at2 - 1, at2 + 3, at2 + 9]
                assert cuts == sorted(cuts)
                last = 0
                for cut in cuts + [len(stream)]:
                    await peer.send(stream[last:cut])
                    last = cut
                await until(lambda: len(CALLS) >= 3)
                await asyncio.sleep(0.2)
                assert ids() == [1, 2, 3], CALLS
                assert {{d for d, _ in CALLS}} == {{"cap-7"}}

                # Starts on the live connection, with this parser or another,
                # change nothing but their warning: each frame is fed to the
                # first start's parser and handled once.
                other = rdz.MessageParser("other", rdz.MsgType.Pasko)
                for again in (parser, parser, other):
                    await asyncio.wait_for(client.start_data_stream(again), 10)
                assert lines(TCP, "WARNING").count("Connection already exists.") == 3
                await peer.send(dongle_reply(PB, 4))
                await until(lambda: len(CALLS) >= 4)
                await asyncio.sleep(0.2)
                assert ids()[3:] == [4], CALLS
                assert {{d for d, _ in CALLS}} == {{"cap-7"}}
                assert len(peer.conns) == 1
        asyncio.run(main())
    """)


@pytest.mark.parametrize("host", HOSTS)
def test_failed_start_and_reconnect_leave_no_second_dispatch(probe, host):
    run_scenario(probe, dispatch=True, code=f"""
        async def main():
            port = refused_port({host!r})
            parser = rdz.MessageParser("kit-1", rdz.MsgType.Pasko)
            client = rdz.PyTcpClient({host!r}, port)
            text = await fails(client.start_data_stream(parser))
            assert text.startswith("Failed to connect to TCP server: "), text

            # The retry reaches a server on that port: each frame is handled once.
            conns = []
            server = await asyncio.start_server(lambda r, w: conns.append(w), {host!r}, port)
            try:
                await asyncio.wait_for(client.start_data_stream(parser), 10)
                await until(lambda: conns)
                conns[0].write(dongle_reply(PB, 10))
                await until(lambda: CALLS)
                await asyncio.sleep(0.2)
                assert ids() == [10]

                # The peer goes: the connection's tasks end, a new start connects anew.
                conns[0].close()
                await until(lambda: "Connection closed by peer." in lines(TCP, "WARNING"))
                assert await fails(client.send_command(1, b"x")) == \
                    "Failed to send command to TCP server: No active connection"
                await asyncio.wait_for(client.start_data_stream(parser), 10)
                await until(lambda: len(conns) == 2)
                conns[1].write(dongle_reply(PB, 11))
                await until(lambda: len(CALLS) >= 2)
                await asyncio.sleep(0.2)
                assert ids() == [10, 11]
            finally:
                for w in conns:
                    w.close()
                server.close()

        asyncio.run(main())
    """)


@pytest.mark.parametrize("host", HOSTS)
def test_cancelled_sends_leave_whole_records(host):
    # A peer that reads nothing until the sends fill the connection; then the
    # pending sends are cancelled and one more is sent. The peer gets whole
    # records in call order, the one cut off by the cancel and the last included.
    async def main():
        loop = asyncio.get_running_loop()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        srv = socket.socket(family, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        srv.bind((host, 0))
        srv.listen()
        srv.setblocking(False)
        size, count = 100_000, 150

        def record(i):
            return i.to_bytes(4, "little") + bytes([i % 251]) * size

        client = rdz.PyTcpClient(host, srv.getsockname()[1])
        await asyncio.wait_for(client.start_data_stream(rdz.MessageParser("peer", rdz.MsgType.Wendle)), 10)
        conn, _ = await asyncio.wait_for(loop.sock_accept(srv), 10)
        futures = [asyncio.ensure_future(client.send_command(i, record(i))) for i in range(count)]
        await asyncio.sleep(0.5)
        pending = [f for f in futures if not f.done()]
        assert len(pending) > 10, "the connection never filled"
        for f in pending:
            f.cancel()
        last = asyncio.ensure_future(client.send_command(count, record(count)))
        data = bytearray()
        while True:
            try:
                data += await asyncio.wait_for(loop.sock_recv(conn, 1 << 20), 1.0)
            except asyncio.TimeoutError:
                if last.done():
                    break
        assert await last == count
        conn.close()
        srv.close()

        ids = []
        for at in range(0, len(data), size + 4):
            i = int.from_bytes(data[at:at + 4], "little")
            assert data[at + 4:at + 4 + size] == bytes([i % 251]) * size, f"record {i} torn"
            ids.append(i)
        assert ids == sorted(set(ids)) and ids[-1] == count, ids
        assert count - len(pending) + 2 <= len(ids) < count, (len(ids), len(pending))
    asyncio.run(main())
