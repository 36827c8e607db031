"""A reconnect hands the old connection's data on before the new one's: the
cap sends a burst and closes, the client starts again at once (with the same
parser, a new one, or a parser whose own message stream runs too), and on the
second connection the cap answers only once the client's first request came.
Whatever the old connection received is handled first: EEG rows stay in
order, replies reach the callable in the order they were sent, and a check
started on the new connection takes none of the old blocks.

The first connection's receive task is held before it feeds anything (a test
setting), so the old data are still waiting when the new connection's come:
without the hand-over they would be handled first.

Then the other paths into the hand-over: later starts, whether the one that
connected was cancelled or several were gathered, clients sharing a parser, a
start cancelled while it connects, and a start waiting while its parser is
dropped and the program forks or ends."""
import asyncio
import socket
import textwrap

import pytest

import ra_duvuvi_zaz as rdz

from cap_fixtures import SIM_DIR, cap_sim
from cap_proc import run_cap
from subproc import run_python
from test_wendle_leadoff import CURRENT_UA, reference_impedance
from transport_script import run_scenario

HOLD = "RDZ_TEST_FEED_HOLD_MS"

# How the second start is made; `parser` is the first start's.
PARSERS = {
    "same parser": "parser",
    "new parser": "rdz.MessageParser('cap-1', rdz.MsgType.Wendle)",
    "parser with its own stream": "parser",
}

RECONNECT = """
        import os
        os.environ[HOLD] = "3000"
        if KIND == "parser with its own stream":
            parser = rdz.MessageParser("cap-1", rdz.MsgType.Wendle)
            await parser.start_message_stream()
            client = w.WendleClient("127.0.0.1", sim.port)
            await asyncio.wait_for(client.start_data_stream(parser), 20)
        else:
            client, parser = await connect(sim)
        await asyncio.wait_for(sim.connected.wait(), 20)
        del os.environ[HOLD]

        async def burst_then_reconnect(send_burst):
            await send_burst()
            await sim.hang_up()
            await until(lambda: "Connection closed by peer." in logs("ra_duvuvi_zaz.utils.tcp_client", "WARNING"),
                        what="the close")
            await asyncio.wait_for(client.start_data_stream(SECOND), 60)
"""

CHECKS = {
    "EEG rows": """
        w.set_eeg_buffer_cfg(1000)
        await burst_then_reconnect(lambda: sim.send_eeg(range(400)))
        await client.start_eeg_stream()
        await sim.wait_requests(1)
        await sim.send_eeg(range(400, 440))
        rows = []
        async def all_rows():
            while len(rows) < 440:
                rows.extend(int(r[0]) for r in w.get_eeg_buffer(1000, True))
                await asyncio.sleep(0.01)
        await asyncio.wait_for(all_rows(), 60)
        await sync(sim)
        rows.extend(int(r[0]) for r in w.get_eeg_buffer(1000, True))
        return {"rows": rows, "warnings": logs(level="WARNING")}
""",
    "replies": """
        def reply(i):
            m = sim.pb.MainApp(msg_id=i)
            m.device_info.model = "burst"
            return frame(m.SerializeToString())
        await burst_then_reconnect(lambda: sim.send_frames([reply(i) for i in range(1, 301)]))
        asked = await client.get_device_info()
        await until(lambda: len(RESP) >= 301, what="every reply")
        await sync(sim)
        ids = [json.loads(text)["Mcu2App"]["msgId"] for _, text in RESP]
        return {"ids": ids[:301], "asked": asked}
""",
    "lead-off boundary": """
        A, B = [], []
        rdz.set_imp_data_callback(lambda chip, values: A.append(values))
        sim.leadoff_reply = "first"
        sim.leadoff_blocks = 2000
        sim.write_mode = "coalesce"
        last = sim.pb.MainApp(msg_id=999)
        last.device_info.model = "last of the old connection"
        async def old_check():
            await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
            await until(lambda: sim.leadoff_streams and not sim._tasks, what="the old check's blocks")
            await sim.send_message(last)
        await burst_then_reconnect(old_check)
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0)  # filters at rest
        sim.leadoff_blocks = 250
        sim.leadoff_pattern = lambda i, c: cap_sim.leadoff_sine(i, c) // 3
        # The start ends the old check at the call: a result of it still on its
        # way goes nowhere, and the new callable gets only the new check's.
        start = client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        rdz.set_imp_data_callback(lambda chip, values: B.append(values))
        await start
        await until(lambda: B, what="the new check's result")
        await sync(sim)
        await until(lambda: any('"msgId":999' in text for _, text in RESP), what="the old connection's end")
        return {"b": B}
""",
}


def third_amplitude_references():
    words = [[cap_sim.leadoff_sine(i, c) // 3 for i in range(250)] for c in range(8)]
    return [reference_impedance(ch, CURRENT_UA["Cur6nA"]) for ch in words]


@pytest.mark.parametrize("check", sorted(CHECKS))
@pytest.mark.parametrize("kind", sorted(PARSERS))
def test_the_old_connection_is_handled_before_the_new_one(kind, check):
    body = (RECONNECT + CHECKS[check]).replace("HOLD", repr(HOLD)).replace("KIND", repr(kind)) \
        .replace("SECOND", PARSERS[kind])
    r = run_cap(body)
    if check == "EEG rows":
        assert r["rows"] == list(range(440))
        assert not [m for m in r["warnings"] if "SeqNum" in m], r["warnings"]
    elif check == "replies":
        assert r["ids"] == list(range(1, 301)) + [r["asked"]]
    else:
        assert len(r["b"]) == 1, [v[:3] for v in r["b"]]
        assert r["b"][0][:8] == pytest.approx(third_amplitude_references(), rel=1e-6)


# How the start at the port that came back is made.
CAME_BACK_STARTS = {
    "awaited": """
            await asyncio.wait_for(stream.start_data_stream(rdz.MessageParser("kit-1", rdz.MsgType.Pasko)), 30)
    """,
    # Cancelled while it waits for the hand-over: the new port stays open and
    # read, a start again fails at once (its stream runs), writes go out.
    "cancelled": """
            try:
                await asyncio.wait_for(stream.start_data_stream(rdz.MessageParser("kit-1", rdz.MsgType.Pasko)), 0.3)
                raise AssertionError("the start did not wait for the old port's messages")
            except asyncio.TimeoutError:
                pass
            text = await fails(stream.start_data_stream(rdz.MessageParser("kit-1", rdz.MsgType.Pasko)), 5)
            assert text.endswith("this object's data stream on the port it opened before still runs"), text
            assert len(CALLS) == 0, "the old port's messages are still held"
    """,
}


@pytest.mark.parametrize("start", sorted(CAME_BACK_STARTS))
def test_a_port_that_came_back_is_handled_after_the_old_one(probe, start):
    # The kit's port goes and comes back under the same name (now a new
    # device node); the same serial object starts again, into a new parser,
    # and the device answers once the first request came. The old port's
    # dispatch is held (a test setting): without the hand-over the new
    # port's reply would be handled first.
    run_scenario(probe, dispatch=True, code=textwrap.dedent("""
        import tempfile

        def decoded():
            return sum(m.startswith("Decoded message: ") for m in lines("ra_duvuvi_zaz.proto.msg_parser", "DEBUG"))

        async def main():
            name = os.path.join(tempfile.mkdtemp(), "kit")
            old = PtyDevice()
            os.symlink(old.path, name)
            stream = rdz.PySerialStream(name, 115200)
            os.environ["RDZ_TEST_DISPATCH_HOLD_MS"] = "6000"
            await asyncio.wait_for(stream.start_data_stream(rdz.MessageParser("kit-1", rdz.MsgType.Pasko)), 10)
            del os.environ["RDZ_TEST_DISPATCH_HOLD_MS"]
            old.write(b"".join(dongle_reply(PB, i) for i in range(1, 201)))
            # Read and parsed (their dispatch is held): closing the pty earlier would drop them.
            await until(lambda: decoded() >= 200, timeout=30)
            old.close()
            await until(lambda: "listen_serial_stream, end of loop" in lines(PORT, "INFO")
                        or any(m.startswith("failed to read from serial port: ") for m in lines(PORT, "ERROR")))

            new = PtyDevice()
            os.symlink(new.path, name + ".new")
            os.replace(name + ".new", name)
            START
            await asyncio.wait_for(stream.write_data(b"?"), 10)
            assert await new.read(1) == b"?"
            new.write(dongle_reply(PB, 201))
            await until(lambda: len(CALLS) >= 201, timeout=30)
            assert ids() == list(range(1, 202)), ids()
            new.close()

        asyncio.run(main())
    """).replace("START", textwrap.dedent(CAME_BACK_STARTS[start]).strip().replace("\n", "\n" + " " * 4)))


# Starts after a reconnect that the test's hold keeps from its hand-over: one
# made after two starts cancelled while they waited (the one that connected,
# then one that found the connection up), or several gathered. Each
# records how many of the old connection's rows the buffer held when it
# resolved (rows taken so far): every start resolves on the connection only
# once all of them were handled, whichever start connected.
LATER_STARTS = {
    "after cancelled starts": """
        out["cancelled"] = 0
        for _ in range(2):
            try:
                await asyncio.wait_for(client.start_data_stream(parser), 0.5)
            except asyncio.TimeoutError:
                out["cancelled"] += 1
        await start()
    """,
    "gathered": """
        await asyncio.gather(*(start() for _ in range(4)))
    """,
}
OLD_ROWS = 2000
# The first connection's rows, held back by the test hold, then the cap hangs up.
HELD_BACKLOG = """
        import os
        w.set_eeg_buffer_cfg(OLD_ROWS)
        os.environ[HOLD] = "8000"
        client, parser = await connect(sim)
        del os.environ[HOLD]
        await sim.send_eeg(range(OLD_ROWS))
        await sim.hang_up()
        await until(lambda: "Connection closed by peer." in logs("ra_duvuvi_zaz.utils.tcp_client", "WARNING"),
                    what="the close")
"""


def held(body):
    return body.replace("HOLD", repr(HOLD)).replace("OLD_ROWS", str(OLD_ROWS))


@pytest.mark.parametrize("second", ["same parser", "new parser"])
@pytest.mark.parametrize("case", sorted(LATER_STARTS))
def test_every_start_after_a_reconnect_resolves_once_the_old_data_are_handled(case, second):
    body = HELD_BACKLOG + """
        out = {"seen": [], "taken": 0}
        # The hold still keeps every old row back: a start resolved now would see none.
        out["before"] = len(w.get_eeg_buffer(OLD_ROWS, True))

        async def start():
            await asyncio.wait_for(client.start_data_stream(SECOND), 60)
            out["taken"] += len(w.get_eeg_buffer(OLD_ROWS, True))
            out["seen"].append(out["taken"])
        CASE
        return out
    """.replace("CASE", textwrap.indent(textwrap.dedent(LATER_STARTS[case]).strip(), " " * 8).lstrip())
    r = run_cap(held(body).replace("SECOND", PARSERS[second]))
    assert r["before"] == 0
    assert r["seen"] == [OLD_ROWS] * (4 if case == "gathered" else 1)
    assert r.get("cancelled", 2) == 2


def test_clients_sharing_a_parser_wait_only_for_their_own_connections():
    # Cap A's reconnect waits for its old rows (held); cap B's first start,
    # into the same parser, has no connection before it and resolves at once.
    r = run_cap(held(HELD_BACKLOG + """
        again = asyncio.ensure_future(client.start_data_stream(parser))
        other = await CapSim().start()
        try:
            await asyncio.wait_for(w.WendleClient("127.0.0.1", other.port).start_data_stream(parser), 20)
            out = {"b": len(w.get_eeg_buffer(OLD_ROWS, True)), "a_waits": not again.done()}
            await asyncio.wait_for(again, 60)
            out["a"] = len(w.get_eeg_buffer(OLD_ROWS, True))
        finally:
            await other.stop()
        return out
    """))
    assert r == {"b": 0, "a_waits": True, "a": OLD_ROWS}


# A start waits for its hand-over (the first connection's feed is held) with
# its parser already dropped by the program, while the main thread forks a
# child or ends the program. The child's calls work or raise at once and it
# exits normally; the program ends cleanly; a parent that goes on gets the
# start resolved once the old rows were handled, through the dropped parser.
WAITING_START = f"""
import asyncio, gc, logging, os, signal, sys, threading
sys.path.insert(0, {SIM_DIR!r})
import ra_duvuvi_zaz as rdz
from cap_sim import CapSim
w = rdz.wendle
CLOSED = threading.Event()
class _Closed(logging.Handler):
    def emit(self, r):
        if r.getMessage() == "Connection closed by peer.":
            CLOSED.set()
logging.getLogger("ra_duvuvi_zaz.utils.tcp_client").addHandler(_Closed())
logging.getLogger("ra_duvuvi_zaz.utils.tcp_client").setLevel(logging.WARNING)
WAITING, RESOLVED = threading.Event(), threading.Event()
STATE = {{}}

async def scenario():
    sim = await CapSim().start()
    w.set_eeg_buffer_cfg(400)
    os.environ["RDZ_TEST_FEED_HOLD_MS"] = "4000"
    client = w.WendleClient("127.0.0.1", sim.port)
    STATE["client"] = client
    await asyncio.wait_for(client.start_data_stream(rdz.MessageParser("cap-1", rdz.MsgType.Wendle)), 20)
    del os.environ["RDZ_TEST_FEED_HOLD_MS"]
    await asyncio.wait_for(sim.connected.wait(), 20)
    await sim.send_eeg(range(400))
    await sim.hang_up()
    while not CLOSED.is_set():
        await asyncio.sleep(0.01)
    start = asyncio.ensure_future(client.start_data_stream(rdz.MessageParser("cap-1", rdz.MsgType.Wendle)))
    await asyncio.sleep(0.2)
    gc.collect()
    assert not start.done() and len(w.get_eeg_buffer(400, False)) == 0
    WAITING.set()
    await asyncio.wait_for(start, 30)
    STATE["rows"] = len(w.get_eeg_buffer(400, False))
    RESOLVED.set()
    await asyncio.Event().wait()

threading.Thread(target=asyncio.run, args=(scenario(),), daemon=True).start()
assert WAITING.wait(30), "the start never waited"
"""

AT_THE_WAIT = {
    "fork": """
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(10)  # a hang ends the child with SIGALRM
            rows = w.get_eeg_buffer(400, False)
            try:
                STATE["client"].start_data_stream(rdz.MessageParser("cap-1", rdz.MsgType.Wendle))
                sys.exit(3)
            except RuntimeError as e:
                sys.exit(0 if str(e).startswith("ra_duvuvi_zaz has shut down in this process") and rows == [] else 4)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        assert RESOLVED.wait(30), "the start never resolved"
        print("ROWS", STATE["rows"])
    """,
    "exit": """
        print("ROWS exit")
    """,
}


@pytest.mark.parametrize("event", sorted(AT_THE_WAIT))
def test_a_waiting_start_survives_a_dropped_parser_a_fork_and_the_exit(event):
    out = run_python(WAITING_START + textwrap.dedent(AT_THE_WAIT[event]), timeout=90)
    assert out.split() == (["ROWS", "400"] if event == "fork" else ["ROWS", "exit"])


@pytest.mark.parametrize("then", ["another start", "none"])
def test_a_start_cancelled_while_it_connects_leaves_nothing_behind(then):
    # The peer's accept queue is full, so the connect waits for the peer.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    filler = socket.create_connection(server.getsockname())
    client = rdz.PyTcpClient("127.0.0.1", server.getsockname()[1])

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.start_data_stream(rdz.MessageParser("c", rdz.MsgType.Wendle)), 0.5)
        with pytest.raises(RuntimeError, match="No active connection"):
            await client.send_command(1, b"x")
        # Room in the queue again: a connect still on its way would come now.
        server.accept()[0].close()
        server.settimeout(1.5)
        with pytest.raises(socket.timeout):
            server.accept()
        if then == "another start":
            await asyncio.wait_for(client.start_data_stream(rdz.MessageParser("c", rdz.MsgType.Wendle)), 10)
            server.settimeout(10)
            peer = server.accept()[0]
            assert await asyncio.wait_for(client.send_command(2, b"ask"), 10) == 2
            assert peer.recv(3) == b"ask"
            peer.close()

    try:
        asyncio.run(main())
    finally:
        filler.close()
        server.close()
