"""WendleClient on the wire: every command's AppMain as the simulated cap
decodes it with the protobuf package, request ids, raw sends and failures."""
import textwrap

import pytest

import ra_duvuvi_zaz as rdz
from cap_fixtures import LEADOFF_PAIR, wendle_pb
from cap_proc import run_cap

w = rdz.wendle


def expected_requests():
    """(call, AppMain) in call order, ids from 1, built with the protobuf package."""
    pb = wendle_pb.load()
    out = []

    def add(call, fill):
        m = pb.AppMain(msg_id=len(out) + 1)
        fill(m)
        out.append((call, m))

    add("get_device_info()", lambda m: m.device_info_req.SetInParent() or setattr(m.device_info_req, "value", True))
    add("start_eeg_stream()", lambda m: (setattr(m.eeg.enable, "value", True), setattr(m.eeg, "mode", 1)))
    add("stop_eeg_stream()", lambda m: m.eeg.enable.SetInParent())
    add("start_imu_stream()", lambda m: setattr(m.imu.enable, "value", True))
    add("stop_imu_stream()", lambda m: m.imu.enable.SetInParent())
    add("get_eeg_config()", lambda m: (setattr(m.eeg.config_req, "value", True),
                                       setattr(m.eeg.lead_off_req, "value", True),
                                       setattr(m.eeg.mode_req, "value", True)))
    add("get_imu_config()", lambda m: setattr(m.imu.config_req, "value", True))

    def set_eeg(m):
        m.eeg.config.freq, m.eeg.config.gain, m.eeg.config.source = 2, 7, 1
        m.eeg.enable.SetInParent()
    add("set_eeg_config(w.EegSampleRate.SR_500Hz, w.EegSignalGain.GAIN_24, w.EegSignalSource.NORMAL)", set_eeg)
    add("set_eeg_config(fs=w.EegSampleRate.SR_None, gain=w.EegSignalGain.GAIN_NONE, "
        "signal=w.EegSignalSource.SIGNAL_NONE)",
        lambda m: (m.eeg.config.SetInParent(), m.eeg.enable.SetInParent()))
    add("set_imu_config(w.ImuSampleRate.SR_100Hz)", lambda m: setattr(m.imu.config, "freq", 2))
    add("stop_leadoff_check()", lambda m: m.eeg.enable.SetInParent())
    return out


def test_every_command_as_the_cap_decodes_it():
    expected = expected_requests()
    calls = [c for c, _ in expected]
    r = run_cap("""
        client, parser = await connect(sim)
        sim.auto_reply = False
        ids = []
        for call in %r:
            ids.append(await eval("client." + call))
        await sim.wait_requests(len(ids))
        return {"ids": ids, "requests": [m.SerializeToString(deterministic=True).hex() for m in sim.requests],
                "lines": logs("ra_duvuvi_zaz.proto.wendle.msg_builder.wendle_msg_builder")}
    """ % calls)
    pb = wendle_pb.load()
    assert r["ids"] == list(range(1, len(expected) + 1))
    got = [pb.AppMain.FromString(bytes.fromhex(h)) for h in r["requests"]]
    for (call, want), have in zip(expected, got):
        assert have == want, call
        # presence of every wrapper, not only equal values
        assert have.SerializeToString(deterministic=True) == want.SerializeToString(deterministic=True), call
    assert len(r["lines"]) == len(expected)
    assert r["lines"][0] == 'encode_app_to_mcu: {"msgId":1,"deviceInfoReq":{"value":true}}'


def test_first_leadoff_request_is_the_documented_pair_and_ids_are_shared():
    r = run_cap("""
        client, parser = await connect(sim)
        sim.auto_reply = False
        other, _ = client, None
        first = await client.start_leadoff_check(True, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await sim.wait_requests(2)
        pair = bytes(sim.received)
        raw = await client.send_command(7, b"")
        n = len(sim.received)
        raw2 = await client.send_command(4294967295, b"\\x01\\x02raw")
        second_client = w.WendleClient("127.0.0.1", sim.port)
        unconnected = None
        try:
            await second_client.get_device_info()
        except RuntimeError as e:
            unconnected = str(e)
        after = await client.get_device_info()
        await sim.wait_requests(3)
        return {"first": first, "pair": pair.hex(), "raw": [raw, raw2], "empty_wrote": n - len(pair),
                "raw_bytes": bytes(sim.received[n:n + 5]).hex(), "unconnected": unconnected, "after": after}
    """)
    assert r["first"] == 2
    assert bytes.fromhex(r["pair"]) == LEADOFF_PAIR
    assert r["raw"] == [7, 4294967295]
    assert r["empty_wrote"] == 0
    assert bytes.fromhex(r["raw_bytes"]) == b"\x01\x02raw"
    assert r["unconnected"] == "Failed to send command to TCP server: No active connection"
    assert r["after"] == 4         # the failed send used up id 3


def test_argument_errors_take_no_id_and_no_loop_uses_one():
    r = run_cap("""
        client, parser = await connect(sim)
        errors = []
        bad = ["client.set_imu_config(2)",
               "client.set_eeg_config(w.EegSampleRate.SR_250Hz, 1, w.EegSignalSource.NORMAL)",
               "client.start_leadoff_check(True, 3, w.LeadOffCurrent.Cur6nA)",
               "client.start_leadoff_check(1, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)",
               "client.start_leadoff_check(True, w.LeadOffFreq.Ac31p2hz, w.LeadOffFreq.Dc)",
               "client.send_command(2**32, b'')", "client.send_command(-1, b'')",
               "client.send_command(1, bytearray(2))", "client.get_device_info(1)"]
        for call in bad:
            try:
                eval(call)
            except (TypeError, OverflowError) as e:
                errors.append([type(e).__name__, str(e)])
        first = await client.get_device_info()
        # without a running loop the id is used up
        def no_loop():
            try:
                client.get_device_info()
            except RuntimeError as e:
                return str(e)
        no_loop_text = await asyncio.to_thread(no_loop)
        second = await client.get_device_info()
        return {"errors": errors, "first": first, "no_loop": no_loop_text, "second": second}
    """)
    names = [e[0] for e in r["errors"]]
    assert names == ["TypeError", "TypeError", "TypeError", "TypeError", "TypeError", "OverflowError",
                     "OverflowError", "TypeError", "TypeError"]
    texts = [e[1] for e in r["errors"]]
    assert "fs" in texts[0] and "gain" in texts[1] and "freq" in texts[2] and "loop_check" in texts[3]
    assert "current" in texts[4] and "data" in texts[7]
    assert r["first"] == 1
    assert "event loop" in r["no_loop"]
    assert r["second"] == 3


def test_hang_up_fails_sends_without_hanging():
    r = run_cap("""
        client, parser = await connect(sim)
        await client.get_device_info()
        await sim.hang_up()
        failure = None
        for _ in range(200):
            try:
                await asyncio.wait_for(client.get_device_info(), 10)
            except RuntimeError as e:
                failure = str(e)
                break
            await asyncio.sleep(0.01)
        return {"failure": failure}
    """)
    assert r["failure"].startswith("Failed to send command to TCP server: ")


def test_constructor():
    assert w.WendleClient.__text_signature__ == "(addr, port)"
    w.WendleClient("127.0.0.1", 9000)
    w.WendleClient("::1", 0)
    w.WendleClient(addr="10.0.0.1", port=65535)
    with pytest.raises(OverflowError):
        w.WendleClient("127.0.0.1", 65536)
    with pytest.raises(TypeError, match="addr"):
        w.WendleClient(b"127.0.0.1", 1)
    with pytest.raises(TypeError, match="port"):
        w.WendleClient("127.0.0.1", "1")
    for addr in ("localhost", "127.0.0.1:80", " 127.0.0.1", "[::1]", ""):
        with pytest.raises(ValueError, match="Invalid IP address: "):
            w.WendleClient(addr, 1)
    assert [m for m in ("start_data_stream", "send_command", "get_device_info", "start_leadoff_check",
                        "stop_leadoff_check", "start_eeg_stream", "stop_eeg_stream", "start_imu_stream",
                        "stop_imu_stream", "get_eeg_config", "get_imu_config", "set_eeg_config",
                        "set_imu_config") if not hasattr(w.WendleClient, m)] == []
    assert w.WendleClient.start_leadoff_check.__text_signature__ == "($self, loop_check, freq, current)"
    # The address and port given, by position or by name, are the ones connected to.
    r = run_cap("""
        out = {}
        def parser():
            return rdz.MessageParser("c", rdz.MsgType.Wendle)
        for host in ("127.0.0.1", "::1"):
            accepted = []
            server = await asyncio.start_server(lambda r, wr: accepted.append(wr), host, 0)
            port = server.sockets[0].getsockname()[1]
            for client in (w.WendleClient(host, port), w.WendleClient(addr=host, port=port)):
                await asyncio.wait_for(client.start_data_stream(parser()), 20)
            await until(lambda: len(accepted) == 2, what="two connections")
            server.close()
            try:
                await asyncio.wait_for(w.WendleClient(host, port).start_data_stream(parser()), 20)
                out[host] = "connected with the listener closed"
            except RuntimeError as e:
                out[host] = str(e)
        return out
    """)
    for host in ("127.0.0.1", "::1"):
        assert r[host].startswith("Failed to connect to TCP server: "), host


# What happens between the first start and the cap's data: more starts on the
# live connection, a start with another parser, the cap hanging up and a start
# connecting again. Each message reaches the callback and the buffer once.
STARTS = {
    "one start": "",
    "two starts": "await start(parser)",
    "three starts": "await start(parser)\nawait start(parser)",
    "a start with another parser": "await start(rdz.MessageParser('cap-2', rdz.MsgType.Wendle))",
    "a reconnect, then a second start": """
        await sim.hang_up()
        await until(lambda: 'Connection closed by peer.' in logs('ra_duvuvi_zaz.utils.tcp_client'))
        sim.connected.clear()
        await start(parser)
        await asyncio.wait_for(sim.connected.wait(), 20)
        await start(parser)
    """,
}


@pytest.mark.parametrize("case", STARTS)
def test_starts_on_a_live_connection_deliver_each_message_once(case):
    r = run_cap("""
        client, parser = await connect(sim)
        async def start(p):
            await asyncio.wait_for(client.start_data_stream(p), 20)
        %s
        asked = await client.get_device_info()
        await sim.send_eeg(range(40))
        await sync(sim)
        await asyncio.sleep(0.3)  # time for any extra delivery to show
        info = [json.loads(m)["Mcu2App"] for d, m in RESP if '"deviceInfo"' in m]
        return {"rows": [row[0] for row in w.get_eeg_buffer(1000, True)],
                "info": [i["msgId"] for i in info if i["deviceInfo"].get("model") != "sync"],
                "devices": sorted({d for d, _ in RESP}),
                "seq": logs("ra_duvuvi_zaz.wendle.data", "WARNING"),
                "again": logs("ra_duvuvi_zaz.utils.tcp_client", "WARNING").count("Connection already exists.")}
    """ % textwrap.indent(textwrap.dedent(STARTS[case]).strip(), " " * 8).lstrip())
    assert r["rows"] == list(range(40))
    assert len(r["info"]) == 1
    assert r["devices"] == ["cap-1"]
    assert r["seq"] == []
    assert r["again"] == {"one start": 0, "three starts": 2}.get(case, 1)
