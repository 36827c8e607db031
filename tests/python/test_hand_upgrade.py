"""Hand firmware upgrade from Python: start_dfu against the simulated hand,
which switches to its upgrade mode after echoing the write to EnterOta."""
import asyncio
import gc
import json
import os
import time
import weakref

import numpy as np
import pytest

from hand_fixtures import CLIENT, PANIC, Fault, hand, logs, open_client, run, set_fw, v2  # noqa: F401
from hand_upgrade_sim import UpgradeKnobs, stm32_crc32, v0_frame
from subproc import run_python

from ra_duvuvi_zaz import orvex

OTA = "ra_duvuvi_zaz.orvex.device_ota"
STARTING, STARTED, TRANSFER, COMPLETED, ABORTED = 1, 2, 3, 4, 5


class Reports:
    """The two callables of one start, recording what reaches them."""

    def __init__(self, delay=0.0):
        self.states, self.progress, self.calls = [], [], []
        self.delay = delay

    def state(self, slave, value):
        self.calls.append(("state", slave, value, time.monotonic()))
        if self.delay:
            time.sleep(self.delay)
        self.states.append(value)

    def prog(self, slave, value):
        self.calls.append(("progress", slave, value, time.monotonic()))
        self.progress.append(value)

    def ended(self):
        return bool(self.states) and self.states[-1] in (COMPLETED, ABORTED)

    async def settled(self):
        """Progress reports go to their own callable, apart from the states:
        the last ones may still be on their way when the end state arrives.
        Waits until no report has come for a tenth of a second."""
        while True:
            seen = len(self.progress)
            await asyncio.sleep(0.1)
            if len(self.progress) == seen:
                return


async def until(pred, timeout=20.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not pred():
        assert loop.time() < end, "timed out"
        await asyncio.sleep(0.01)


def dfu_progress(size):
    """The progress a serial DFU transfer of `size` bytes reports, in order:
    one value per chunk after the first, computed in 32-bit floats."""
    f = np.float32
    return [float((f(o) + f(min(60, size - o))) / f(size)) for o in range(60, size, 60)]


def image_file(tmp_path, data, name="fw.bin"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def ota_image(size=513, image_size=None, version=5, crc=258):
    body = bytearray(i % 253 for i in range(size))
    trailer = bytearray(20)
    trailer[0:4] = (size if image_size is None else image_size).to_bytes(4, "big")
    trailer[10:12] = version.to_bytes(2, "big")
    trailer[16:20] = crc.to_bytes(4, "big")
    body[-20:] = trailer
    return bytes(body)


def open_fds(path):
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                out.append(int(fd))
        except OSError:
            pass
    return out


async def upgrade(sim, path, reports, slave=1, wait_secs=0, client=None):
    """Starts an upgrade, waits for its end; returns the start's result."""
    client = client or await open_client(sim, slave)
    result = await client.start_dfu(slave, path, wait_secs, reports.state, reports.prog)
    await until(reports.ended)
    await reports.settled()
    return result


def host_frames(sim, kind=None):
    return [f for f in sim.upgrade.frames if kind is None or f.kind == kind]


def assert_released(sim, path):
    """No descriptor of ours left on the port or the image, and the port opens at once."""
    assert [fd for fd in open_fds(sim.path) if fd != sim._slave] == []
    assert open_fds(path) == []

    async def reopen():
        c = await orvex.modbus_open(sim.path, orvex.Baudrate.Baud115200, 1)
        await orvex.modbus_close(c)
    run(reopen(), timeout=5)


# ---------------------------------------------------------------- serial DFU


def test_serial_dfu_130_byte_image(tmp_path):
    image = bytes(range(130))
    path = image_file(tmp_path, image)
    with hand("V2Standard") as sim:
        r = Reports()
        assert run(upgrade(sim, path, r)) == ()
        assert [(q.function, q.address, q.values) for q in sim.request_log()] == [(6, 900, [1])]
        frames = host_frames(sim)
        assert [f.command for f in frames] == [0xF0, 0xF1, 0xF2, 0xF2, 0xF2, 0xF3]
        assert [len(f.raw) for f in frames[2:5]] == [68, 68, 18]
        assert frames[-1].raw == bytes.fromhex("A5 01 05 F3 CF CF C1 42 3F")
        assert {f.rate for f in frames} == {460800}
        assert sim.upgrade.crc_ok and bytes(sim.upgrade.image) == image
        assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert r.progress == [float(np.float32(120) / np.float32(130)), 1.0]
        assert {c[1] for c in r.calls} == {1}
        assert_released(sim, path)


def test_serial_dfu_61_byte_image_goes_as_60_and_1(tmp_path):
    image = bytes(range(61))
    path = image_file(tmp_path, image)
    with hand("V2Standard") as sim:
        r = Reports()
        run(upgrade(sim, path, r))
        data = [f.raw for f in host_frames(sim) if f.command == 0xF2]
        assert [d[2] - 4 for d in data] == [60, 1]
        assert r.progress == [1.0] and r.states[-1] == COMPLETED


@pytest.mark.parametrize("knobs", [
    UpgradeKnobs(split=True),
    UpgradeKnobs(bytewise=True, write_gap=0.001),
    UpgradeKnobs(corrupt_copy={2, 3}),
    UpgradeKnobs(bad_length={3}),
], ids=["split", "one-byte-writes", "corrupt-copy", "corrupt-length"])
def test_serial_dfu_mended_reply_faults(tmp_path, knobs):
    image = bytes(i % 256 for i in range(300))
    path = image_file(tmp_path, image)
    with hand("V2Standard") as sim:
        sim.upgrade_knobs = knobs
        r = Reports()
        run(upgrade(sim, path, r))
        assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert sim.upgrade.crc_ok and bytes(sim.upgrade.image) == image
        assert r.progress == dfu_progress(300)


def test_serial_dfu_refused_start_then_exit_reply_aborts(tmp_path):
    path = image_file(tmp_path, bytes(100))
    with hand("V2Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(start_status=1)
        r = Reports()
        run(upgrade(sim, path, r))
        assert host_frames(sim)[-1].raw == bytes.fromhex("A5 01 02 F4 04 A0")
        assert r.states == [STARTING, ABORTED] and r.progress == []
        assert "Start Upgrade: pwd error" in logs(OTA)
        assert_released(sim, path)


@pytest.mark.alone
def test_serial_dfu_bad_checksum_reply_is_dropped_with_a_line(tmp_path, monkeypatch):
    monkeypatch.setenv("RDZ_TEST_DFU_SILENCE_MS", "400")
    path = image_file(tmp_path, bytes(100))
    with hand("V2Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(bad_sum={2})
        r = Reports()
        run(upgrade(sim, path, r))
        # The start reply was refused: nothing followed it, and silence ended the transfer.
        assert [f.command for f in host_frames(sim)] == [0xF0, 0xF1]
        assert r.states == [STARTING, ABORTED]
        assert logs(OTA, "WARNING") == ["reply dropped: Checksum mismatch"]


@pytest.mark.parametrize("status,end", [(0, COMPLETED), (1, ABORTED), (255, ABORTED)])
def test_serial_dfu_transfer_done_status(tmp_path, status, end):
    image = bytes(range(130))
    path = image_file(tmp_path, image)
    with hand("V2Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(done_status=status)
        r = Reports()
        run(upgrade(sim, path, r))
        assert r.states == [STARTING, STARTED, TRANSFER, end]
        assert f"Device ID: 0x01, Transfer Done, status: {status}" in logs(OTA, "INFO")
        refused = [m for m in logs(OTA, "ERROR") if m.startswith("Transfer Done refused")]
        assert refused == ([] if status == 0 else
                           [f"Transfer Done refused by device, status: {status}, upgrade aborted"])
        assert_released(sim, path)
        time.sleep(0.1)
        # Nothing followed the transfer-done command.
        assert host_frames(sim)[-1].command == 0xF3


@pytest.mark.alone
def test_serial_dfu_silent_hand_aborts_and_frees_the_port(tmp_path, monkeypatch):
    monkeypatch.setenv("RDZ_TEST_DFU_SILENCE_MS", "300")
    path = image_file(tmp_path, bytes(300))
    with hand("V2Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(silent_after=3)
        r = Reports()
        run(upgrade(sim, path, r))
        assert r.states == [STARTING, STARTED, TRANSFER, ABORTED]
        assert any(m.startswith("no reply from device for 300 ms") for m in logs(OTA, "ERROR"))
        assert_released(sim, path)
        # A new start for the same hand is admitted.
        sim.upgrade_knobs.silent_after = None
        sim.upgrade = None
        r2 = Reports()
        run(upgrade(sim, path, r2))
        assert r2.states[-1] == COMPLETED


def _dfu_noise():
    # Garbage and a start reply with a wrong sum, again and again.
    return b"\x13\x37\x00" + bytes.fromhex("A5 01 02 F1 00 00")


def _ota_noise():
    frame = v0_frame(3, 2, b"\x0a\x04\x08\x03\x10\x06")  # OkFwUpdated, with a wrong CRC
    return b"\x00\x11VlM" + frame[:-1] + bytes([frame[-1] ^ 0xFF])


@pytest.mark.parametrize("fw,knobs,states", [
    ("V2Standard", UpgradeKnobs(noise=_dfu_noise(), noise_for=6.0), [STARTING, ABORTED]),
    ("V1Standard", UpgradeKnobs(noise=_ota_noise(), noise_for=6.0), [STARTING, ABORTED]),
    ("V1Standard", UpgradeKnobs(ota_data_error=10), [STARTING, STARTED, TRANSFER, ABORTED]),
], ids=["dfu-noise", "ota-noise", "ota-same-error"])
@pytest.mark.alone
def test_hand_that_makes_no_progress_aborts(tmp_path, monkeypatch, fw, knobs, states):
    monkeypatch.setenv("RDZ_TEST_DFU_SILENCE_MS", "1000")
    path = image_file(tmp_path, bytes(300) if fw == "V2Standard" else ota_image(1000))
    with hand(fw) as sim:
        sim.upgrade_knobs = knobs
        r = Reports()
        run(upgrade(sim, path, r))
        assert r.states == states
        assert "no reply from device for 1000 ms, upgrade aborted" in logs(OTA, "ERROR")
        if knobs.noise:
            # Ended by the bound, not by the noise falling quiet.
            assert r.calls[-1][3] - host_frames(sim)[0].time < knobs.noise_for
        else:
            chunks = [f.message.ota_operation_request.firmware_data.offset for f in host_frames(sim, "ota")
                      if f.command == 3]
            assert len(chunks) >= 2 and set(chunks) == {0}
        assert_released(sim, path)


@pytest.mark.alone
@pytest.mark.parametrize("fw", ["V2Standard", "V1Standard"])
def test_slow_hand_outlasting_the_bound_step_by_step_completes(tmp_path, monkeypatch, fw):
    monkeypatch.setenv("RDZ_TEST_DFU_SILENCE_MS", "1000")
    image = bytes(i % 256 for i in range(300)) if fw == "V2Standard" else ota_image(1000)
    path = image_file(tmp_path, image)
    with hand(fw) as sim:
        sim.upgrade_knobs = UpgradeKnobs(reply_delay=0.25)
        r = Reports()
        run(upgrade(sim, path, r))
        frames = host_frames(sim)
        assert frames[-1].time - frames[0].time > 1.0
        assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert bytes(sim.upgrade.image) == image
        assert_released(sim, path)


def test_serial_dfu_line_that_ends_aborts(tmp_path):
    path = image_file(tmp_path, bytes(300))
    with hand("V2Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(silent_after=2)
        r = Reports()

        async def body():
            c = await open_client(sim)
            await c.start_dfu(1, path, 0, r.state, r.prog)
            await until(lambda: len(sim.upgrade.frames) >= 3)
            sim.stop()  # the hand's side of the pty goes: the line hangs up
            await until(r.ended)
        run(body())
        assert r.states[-1] == ABORTED
        assert any(m.startswith("failed to read from serial port: ") or m.startswith("serial port closed")
                   for m in logs(OTA, "ERROR"))
        assert open_fds(path) == []


# ---------------------------------------------------------------- refusals


def _refusal_cases(tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 24)
    return [
        ("V2Standard", "", "file path is empty"),
        ("V2Standard", str(tmp_path / "missing.bin"), "file not exists"),
        ("V2Standard", str(tmp_path), "not a regular file"),
        ("V2Standard", image_file(tmp_path, bytes(60), "s60.bin"), "File size too small"),
        ("V2Standard", str(big), "File size too large: 16777216 bytes, at most 16777215 travel"),
        ("V1Standard", image_file(tmp_path, bytes(512), "s512.bin"), "File size too small"),
        ("V1Standard", image_file(tmp_path, ota_image(600, image_size=0), "t0.bin"),
         "Invalid image size in trailer: 0 (file has 600 bytes)"),
        ("V1Standard", image_file(tmp_path, ota_image(600, image_size=601), "t601.bin"),
         "Invalid image size in trailer: 601 (file has 600 bytes)"),
    ]


def test_refusals_raise_before_any_write_and_call_nothing(tmp_path):
    for fw, path, reason in _refusal_cases(tmp_path):
        with hand(fw) as sim:
            r = Reports()

            async def body():
                c = await open_client(sim)
                with pytest.raises(RuntimeError) as e:
                    await c.start_dfu(1, path, 0, r.state, r.prog)
                await asyncio.sleep(0.1)
                return str(e.value)
            assert run(body()) == "Error starting DFU: " + reason, (fw, path)
            assert sim.request_log() == [] and r.calls == []
            assert "Error starting DFU: " + reason in logs(CLIENT, "INFO")


SIM_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")


def test_paths_that_are_no_regular_file_are_refused_at_once_and_the_process_exits(tmp_path):
    # A fresh interpreter: an open that blocked would keep it from exiting.
    fifo = tmp_path / "fw.fifo"
    os.mkfifo(fifo)
    out = run_python(f"""
        import asyncio, json, logging, sys
        sys.path.insert(0, {SIM_DIR!r})
        from hand_sim import HandSim
        from ra_duvuvi_zaz import orvex
        LOG = []
        class Collect(logging.Handler):
            def emit(self, r):
                LOG.append((r.name, r.levelname, r.getMessage()))
        root = logging.getLogger("ra_duvuvi_zaz")
        root.addHandler(Collect())
        root.setLevel(logging.DEBUG)
        orvex.init_config(orvex.OrvexFirmwareType.V2Standard)
        sim = HandSim(fw_type="V2Standard")
        calls = []

        async def main():
            c = await orvex.modbus_open(sim.path, orvex.Baudrate.Baud115200, 1)
            out = []
            for path in ({str(fifo)!r}, {str(tmp_path)!r}, "/dev/null"):
                LOG.clear()
                try:
                    await asyncio.wait_for(c.start_dfu(1, path, 0, lambda *a: calls.append(a),
                                                       lambda *a: calls.append(a)), 5)
                    out.append(["started", []])
                except RuntimeError as e:
                    out.append([str(e), [m for n, lv, m in LOG if lv in ("ERROR", "INFO")]])
            await asyncio.sleep(0.1)
            return out

        result = asyncio.run(main())
        sim.stop()
        print(json.dumps({{"result": result, "requests": len(sim.request_log()), "calls": len(calls)}}))
    """, timeout=30)
    report = json.loads(out.strip().splitlines()[-1])
    assert report["result"] == [["Error starting DFU: not a regular file",
                                 ["Error opening ota file: not a regular file",
                                  "Error loading ota file: not a regular file",
                                  "Error starting DFU: not a regular file"]]] * 3
    assert report["requests"] == 0 and report["calls"] == 0


def test_image_load_lines(tmp_path):
    with hand("V2Standard") as sim:
        async def body():
            c = await open_client(sim)
            with pytest.raises(RuntimeError):
                await c.start_dfu(1, image_file(tmp_path, bytes(60)), 0, None, None)
        run(body())
        assert logs(OTA, "ERROR") == ["Error reading ota file, file_size: 60",
                                      "Error loading ota file: File size too small"]


@pytest.mark.parametrize("args,exc,text", [
    ((1, "fw.bin", -1), OverflowError, None),
    ((1, "fw.bin", 2 ** 64), OverflowError, None),
    ((1, "fw.bin", 1.5), TypeError, "wait_secs"),
    ((1, b"fw.bin", 0), TypeError, "dfu_file_path"),
    ((256, "fw.bin", 0), OverflowError, None),
])
def test_argument_errors_before_any_work(v2, args, exc, text):
    async def body():
        c = await open_client(v2)
        with pytest.raises(exc) as e:
            c.start_dfu(*args, None, None)
        if text:
            assert text in str(e.value)
        else:
            assert "wait_secs" not in str(e.value)
        with pytest.raises(TypeError):
            c.start_dfu(1, "fw.bin", 0, None)
    run(body())
    assert v2.request_log() == []


# ---------------------------------------------------------------- the record


@pytest.mark.parametrize("fw, image", [("V2Standard", bytes(range(130))), ("V1Standard", ota_image())])
def test_a_hand_that_refuses_its_upgrade_mode_fails_the_start_and_keeps_its_link(tmp_path, fw, image):
    path = image_file(tmp_path, image)
    with hand(fw) as sim:
        sim.add_fault(Fault("exception", address=900))

        async def body():
            c = await open_client(sim)
            r = Reports()
            with pytest.raises(RuntimeError) as e:
                await c.start_dfu(1, path, 0, r.state, r.prog)
            assert str(e.value) == ("Error starting DFU: write_single_register(address: 900, value: 1) failed with "
                                    "exception: ServerDeviceFailure")
            # The Modbus link was not given up, and the hand may be asked again.
            sim.clear_faults()
            assert len(await c.get_finger_positions(1)) == 6
            assert await upgrade(sim, path, Reports(), client=c) == ()
            return r.states
        assert run(body()) == [STARTING]


def test_protobuf_only_hand_panics_after_starting_and_is_admitted_again(tmp_path):
    path = image_file(tmp_path, ota_image())
    with hand("V1Standard") as sim:
        set_fw("RS485Protobuf")

        async def body():
            c = await open_client(sim)
            for _ in range(2):
                r = Reports()
                with pytest.raises(BaseException) as e:
                    await c.start_dfu(1, path, 0, r.state, r.prog)
                await until(lambda: r.states)
                await asyncio.sleep(0.05)
                assert str(e.value) == PANIC + "assertion failed: Self::is_modbus()"
                assert r.states == [STARTING]
        run(body())
        assert sim.request_log() == []


@pytest.mark.alone
def test_busy_hand_refused_same_id_on_another_line_admitted(tmp_path, monkeypatch):
    monkeypatch.setenv("RDZ_TEST_DFU_SILENCE_MS", "1500")
    path = image_file(tmp_path, bytes(300))
    with hand("V2Standard") as sim, hand("V2Standard") as other:
        sim.upgrade_knobs = UpgradeKnobs(silent_after=3)
        first, second, third = Reports(), Reports(), Reports()

        async def body():
            c = await open_client(sim)
            await c.start_dfu(1, path, 0, first.state, first.prog)
            await until(lambda: len(sim.upgrade.frames) >= 3)
            with pytest.raises(RuntimeError, match="^Error starting DFU: dfu is not available$"):
                await c.start_dfu(1, path, 0, second.state, second.prog)
            await upgrade(other, path, third)
            await until(first.ended)
        run(body())
        assert second.calls == []
        assert first.states == [STARTING, STARTED, TRANSFER, ABORTED]
        assert third.states[-1] == COMPLETED
        assert ("start_dfu, while dfu is not available for slave[1], state: Starting"
                in logs(OTA, "WARNING"))


def test_none_callables_log_and_the_upgrade_goes_on(tmp_path):
    path = image_file(tmp_path, bytes(130))
    with hand("V2Standard") as sim:
        async def body():
            c = await open_client(sim)
            await c.start_dfu(1, path, 0, None, 7)
            await until(lambda: sim.upgrade is not None and sim.upgrade.crc_ok is not None)
            await until(lambda: len([m for m in logs(CLIENT, "ERROR")
                                     if m.startswith("Failed to call Python callback: ")]) >= 6)
        run(body())
        assert sim.upgrade.crc_ok
        failed = [m for m in logs(CLIENT, "ERROR") if m.startswith("Failed to call Python callback: ")]
        assert any("TypeError" in m for m in failed)
        assert "DFU state: Completed" in logs(CLIENT, "DEBUG")
        assert "DFU progress: 100.00%" in logs(CLIENT, "DEBUG")


def test_raising_state_callable_logs_its_debug_form_once_per_report(tmp_path):
    path = image_file(tmp_path, bytes(130))
    with hand("V2Standard") as sim:
        seen = []

        def state(slave, value):
            seen.append(value)
            raise ValueError(f"boom {value}")

        def failed():
            return [m for m in logs(CLIENT, "ERROR") if m.startswith("Failed to call Python callback: ")]

        async def body():
            c = await open_client(sim)
            await c.start_dfu(1, path, 0, state, lambda slave, value: None)
            await until(lambda: len(failed()) == 4)
            await asyncio.sleep(0.1)
        run(body())
        assert seen == [STARTING, STARTED, TRANSFER, COMPLETED]
        prefix = "Failed to call Python callback: PyErr { type: <class 'ValueError'>, value: ValueError('boom "
        assert [m[:len(prefix)] for m in failed()] == [prefix] * 4
        for m, value in zip(failed(), seen):
            assert m.startswith(f"{prefix}{value}'), traceback: Some(<traceback object at 0x"), m


def test_slow_callables_get_reports_in_order_without_holding_the_upgrade(tmp_path):
    path = image_file(tmp_path, bytes(600))
    with hand("V2Standard") as sim:
        r = Reports(delay=0.5)
        run(upgrade(sim, path, r), timeout=60)
        assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED]
        assert r.progress == dfu_progress(600) and len(r.progress) == 9
        # The hand had the whole image before Python even saw Transfer.
        done = [f.time for f in host_frames(sim) if f.command == 0xF3][0]
        transfer_call = [c[3] for c in r.calls if c[:3] == ("state", 1, TRANSFER)][0]
        assert done < transfer_call and sim.upgrade.crc_ok


# ---------------------------------------------------------------- protobuf OTA

ENTER_OTA_FRAME = bytes.fromhex("56 6C 4D 70 02 03 00 04 0A 02 08 01")
ENTER_OTA_FRAME += stm32_crc32(ENTER_OTA_FRAME).to_bytes(4, "big")


@pytest.mark.parametrize("slave,data_dest", [(1, 2), (12, 12)])
def test_ota_upgrade(tmp_path, slave, data_dest):
    image = ota_image(513)
    path = image_file(tmp_path, image)
    with hand("V1Standard", slave_ids=(slave,)) as sim:
        r = Reports()
        assert run(upgrade(sim, path, r, slave=slave)) == ()
        assert [(q.slave, q.function, q.address, q.values) for q in sim.request_log()] == [(slave, 6, 900, [1])]
        frames = host_frames(sim)
        assert frames[0].raw == ENTER_OTA_FRAME
        assert [f.command for f in frames] == [1, 2, 3, 3]
        assert [f.device for f in frames] == [2, 2, data_dest, data_dest]
        assert sim.upgrade.fw_info == (5, 513, 258)
        assert [len(f.message.ota_operation_request.firmware_data.data) for f in frames[2:]] == [499, 14]
        assert frames[1].time - frames[0].time >= 0.2 and frames[2].time - frames[1].time >= 0.2
        assert {f.rate for f in frames} == {115200}
        assert bytes(sim.upgrade.image) == image
        assert r.states == [STARTING, STARTED, TRANSFER, COMPLETED] and r.progress == [1.0]
        assert "Device entered OTA prep mode" in logs(OTA, "INFO")
        assert_released(sim, path)


@pytest.mark.parametrize("knobs,end,line", [
    (UpgradeKnobs(ota_image_end=True), ABORTED, ("WARNING", "OTA offset exceeds file size, offset: 1000")),
    (UpgradeKnobs(ota_in_queue=True), COMPLETED, ("INFO", "in queue, ignore message, offset: 4294967295")),
    (UpgradeKnobs(bytewise=True, write_gap=0.001), COMPLETED, None),
], ids=["offset-at-image-end", "in-queue-skipped", "one-byte-writes"])
def test_ota_exits(tmp_path, knobs, end, line):
    image = ota_image(1000)
    path = image_file(tmp_path, image)
    with hand("V1Standard") as sim:
        sim.upgrade_knobs = knobs
        r = Reports()
        run(upgrade(sim, path, r))
        assert r.states == [STARTING, STARTED, TRANSFER, end]
        if line:
            assert line[1] in logs(OTA, line[0])
        if end == COMPLETED:
            assert bytes(sim.upgrade.image) == image
            assert r.progress == [float((np.float32(499) + np.float32(499)) / np.float32(1000)), 1.0]
        assert_released(sim, path)


@pytest.mark.alone
def test_ota_silent_hand_aborts(tmp_path, monkeypatch):
    monkeypatch.setenv("RDZ_TEST_DFU_SILENCE_MS", "300")
    path = image_file(tmp_path, ota_image(1000))
    with hand("V1Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(silent_after=2)
        r = Reports()
        run(upgrade(sim, path, r))
        assert r.states == [STARTING, STARTED, TRANSFER, ABORTED]
        assert_released(sim, path)


@pytest.mark.parametrize("code", [0, 3, 4, 7, 9])
def test_ota_finished_whatever_its_command_code(tmp_path, code):
    path = image_file(tmp_path, ota_image(600))
    with hand("V1Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(ota_done_at_prep=code)
        r = Reports()
        run(upgrade(sim, path, r))
        assert r.states == [STARTING, COMPLETED]
        assert "OTA finished" in logs(OTA, "INFO")
        assert not [m for m in logs() if m.startswith("Failed to parse message")]
        assert_released(sim, path)


def test_wait_secs_holds_the_client(tmp_path):
    path = image_file(tmp_path, ota_image(600))
    with hand("V1Standard") as sim:
        r = Reports()
        order = []

        async def body():
            c = await open_client(sim)
            loop = asyncio.get_running_loop()
            t0 = loop.time()
            start = asyncio.ensure_future(c.start_dfu(1, path, 1, r.state, r.prog))
            await asyncio.sleep(0.05)
            read = asyncio.ensure_future(c.get_finger_positions(1))
            start.add_done_callback(lambda f: order.append("start"))
            read.add_done_callback(lambda f: order.append("read"))
            assert await start == ()
            assert loop.time() - t0 >= 1.0
            with pytest.raises(RuntimeError, match="^Error getting finger positions: "):
                await read
            await until(r.ended)
        run(body())
        assert order == ["start", "read"]
        assert [q.address for q in sim.request_log()] == [900]
        assert r.states[-1] == COMPLETED


def test_start_cancelled_during_wait_frees_the_record(tmp_path):
    path = image_file(tmp_path, ota_image(600))
    with hand("V1Standard") as sim:
        first, second = Reports(), Reports()

        async def body():
            c = await open_client(sim)
            start = asyncio.ensure_future(c.start_dfu(1, path, 2 ** 64 - 1, first.state, first.prog))
            await until(lambda: first.states == [STARTING])
            await asyncio.sleep(0.2)
            start.cancel()
            with pytest.raises(asyncio.CancelledError):
                await start
            await asyncio.sleep(0.1)
            # The link was closed by the start; a new client takes the port.
            await upgrade(sim, path, second)
        run(body())
        assert first.states == [STARTING]
        assert second.states == [STARTING, STARTED, TRANSFER, COMPLETED]


def test_start_failing_after_starting_leaves_the_hand_admitted(tmp_path):
    path = image_file(tmp_path, bytes(130))
    with hand("V2Standard") as sim:
        first, failed, again = Reports(), Reports(), Reports()

        async def body():
            c = await open_client(sim)
            await upgrade(sim, path, first, client=c)
            # The upgrade closed this client's link: the EnterOta write fails.
            with pytest.raises(RuntimeError, match="^Error starting DFU: ") as e:
                await c.start_dfu(1, path, 0, failed.state, failed.prog)
            assert "dfu is not available" not in str(e.value)
            await until(lambda: failed.states)
            sim.upgrade = None
            await upgrade(sim, path, again)
        run(body())
        assert failed.states == [STARTING]
        assert again.states == [STARTING, STARTED, TRANSFER, COMPLETED]


# ---------------------------------------------------------------- what an ended upgrade keeps


@pytest.mark.parametrize("end", ["completed", "aborted", "start failed"])
def test_an_ended_upgrade_keeps_none_of_its_callables(tmp_path, end):
    """Once the upgrade has ended, nothing of the module holds the callables,
    nor what they close over (here the Reports object, through its bound
    methods), though the hand's record stays until its next start."""
    path = image_file(tmp_path, bytes(130))
    with hand("V2Standard") as sim:
        if end == "aborted":
            sim.upgrade_knobs = UpgradeKnobs(start_status=1)

        async def body():
            r = Reports()
            states, gone = r.states, weakref.ref(r)
            c = await open_client(sim)
            if end == "start failed":
                await upgrade(sim, path, Reports(), client=c)
                # The upgrade closed this client's link: the start fails after Starting.
                with pytest.raises(RuntimeError, match="^Error starting DFU: "):
                    await c.start_dfu(1, path, 0, r.state, r.prog)
                await until(lambda: states)
            else:
                await upgrade(sim, path, r, client=c)
            del r
            await until(lambda: gc.collect() >= 0 and gone() is None, timeout=5)
            return states
        states = run(body())
        assert states[-1] == {"completed": COMPLETED, "aborted": ABORTED, "start failed": STARTING}[end]


# ---------------------------------------------------------------- the line after an upgrade


@pytest.mark.parametrize("fw, knobs, completed", [
    ("V2Standard", UpgradeKnobs(), True),
    ("V1Standard", UpgradeKnobs(), True),
    ("V2Standard", UpgradeKnobs(done_status=1), False),
], ids=["serial-dfu", "protobuf-ota", "serial-dfu-image-rejected"])
def test_a_completed_upgrade_gives_the_line_back_to_every_hand(tmp_path, fw, knobs, completed):
    """A hand that completed its upgrade restarts into its new firmware: the
    other hand on its line answers again, and so does the upgraded one, at the
    rate its Baudrate register names. A rejected image leaves the hand in its
    upgrade mode, where no Modbus request is answered."""
    path = image_file(tmp_path, bytes(range(130)) if fw == "V2Standard" else ota_image(600))
    with hand(fw, slave_ids=(1, 2)) as sim:
        sim.upgrade_knobs = knobs
        r = Reports()

        async def outcome(aw):
            try:
                return await aw
            except RuntimeError as e:
                return str(e)

        async def body():
            await upgrade(sim, path, r)
            client = await open_client(sim, 2)  # 115200 baud, the rate Baudrate's default names
            other = await outcome(client.get_finger_positions(2))
            rate = await outcome(client.get_serialport_baudrate(1))
            await orvex.modbus_close(client)
            return other, rate
        other, rate = run(body())
    assert r.states[-1] == (COMPLETED if completed else ABORTED)
    if completed:
        assert other == [100, 200, 300, 400, 500, 600] and rate == orvex.Baudrate.Baud115200
    else:
        assert other.endswith("failed after 3 attempts") and rate.endswith("failed after 3 attempts")
