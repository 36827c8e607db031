"""Calls cancelled while another call holds their turn, lock or slot, against
real peers: nothing of the cancelled call reaches the peer, and the call
behind it goes on, however late the cancellation signal reaches the runtime.

The signal is held back (the bridge's test seam, reached through the test
probe, which carries its own copy of the layer) until the turn has been handed
on, which a busy machine does now and then by itself: without the call's own
record of the cancel, the cancelled call would then be granted its turn."""
import asyncio
import socket
import threading

import pytest

from ble_fixtures import ADAPTER, ADDR, DEV, TALVENN, cap_gatt, settle, start_peer, until
from hand_fixtures import Fault, HandSim, wire

ADAPTER_IFACE = "org.bluez.Adapter1"


class PeripheralConnect:
    """A connect waits for the turn of a connect still setting up."""

    def __init__(self, probe, peer, tmp_path):
        self.ble, self.peer = probe.ble, peer
        peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True, hold=True)

    async def hold(self):
        await self.ble.init_adapter()
        holder = self.ble.connect(ADDR)
        await until(lambda: self.peer.calls(DEV, "Connect"), 10, "the first Connect")
        return holder

    def cancelled(self):
        return self.ble.connect(ADDR)

    async def release(self, holder):
        self.peer.mock.HoldUnresolved(ADDR, False)
        assert await holder == ()

    async def next(self):
        assert await self.ble.disconnect(ADDR) == ()

    def reached(self):
        return [len(self.peer.calls(DEV, m)) for m in ("Connect", "Disconnect")]

    expected = [1, 1]


class Scan:
    """A stop waits for the turn of a start that BlueZ answers slowly; the
    start behind it finds the scan running and leaves BlueZ alone."""

    def __init__(self, probe, peer, tmp_path):
        self.ble, self.peer = probe.ble, peer
        self.began = tmp_path / "filter-began"
        peer.mock.SetCallDelay(ADAPTER, "SetDiscoveryFilter", 1.0, str(self.began))

    async def hold(self):
        await self.ble.init_adapter()
        holder = self.ble.start_scan(None)
        await until(self.began.exists, 10, "the slow SetDiscoveryFilter")
        return holder

    def cancelled(self):
        return self.ble.stop_scan()

    async def release(self, holder):
        assert await holder == ()

    async def next(self):
        assert await self.ble.start_scan([TALVENN]) == ()

    def reached(self):
        self.peer.mock.SetCallDelay(ADAPTER, "SetDiscoveryFilter", -1, "")
        return ([len(self.peer.calls(ADAPTER, m)) for m in ("SetDiscoveryFilter", "StopDiscovery")],
                bool(self.peer.prop(ADAPTER, ADAPTER_IFACE, "Discovering")))

    expected = ([1, 0], True)

    def close(self):
        asyncio.run(self._stop())

    async def _stop(self):
        await asyncio.wait_for(self.ble.stop_scan(), 30)


class HandLinkLock:
    """A motion command waits for the link lock that a read holds through
    the timeouts of a silent hand."""

    def __init__(self, probe, peer, tmp_path):
        self.orvex = probe.orvex
        self.orvex.init_config(self.orvex.OrvexFirmwareType.V1Touch)
        self.sim = HandSim(slave_ids=(1,), fw_type="V1Touch")
        self.sim.add_fault(Fault("no_reply", address=2000))

    async def hold(self):
        self.client = await self.orvex.modbus_open(self.sim.path, self.orvex.Baudrate.Baud115200, 1)
        holder = self.client.get_finger_positions(1)
        await until(self.sim.request_log, 10, "the read on the wire")
        return holder

    def cancelled(self):
        return self.client.set_finger_position(1, self.orvex.FingerId.Thumb, 7)

    async def release(self, holder):
        with pytest.raises(RuntimeError):
            await holder

    async def next(self):
        assert await self.client.get_finger_speeds(1) == [0, 1, 2, 3, 4, 5]

    def reached(self):
        return [w for w in wire(self.sim) if w[0] != 4 or w[1] != 2000]

    expected = [(4, 2006, 6)]

    def close(self):
        self.sim.stop()


class TcpCommandSlot:
    """A command waits for the client's slot while the one before it cannot
    finish writing: the peer does not read until it is released."""

    BIG = bytes(range(256)) * (64 * 1024)  # 16 MiB: more than both sockets buffer

    def __init__(self, probe, peer, tmp_path):
        self.probe = probe
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.received = bytearray()
        self.reader = None

    async def hold(self):
        self.client = self.probe.PyTcpClient("127.0.0.1", self.server.getsockname()[1])
        await asyncio.wait_for(self.probe.tcp_connect(self.client), 10)
        self.conn, _ = self.server.accept()
        return self.client.send_command(1, self.BIG)

    def cancelled(self):
        return self.client.send_command(2, b"cancelled")

    def _read(self):
        while True:
            data = self.conn.recv(1 << 20)
            if not data:
                return
            self.received.extend(data)

    async def release(self, holder):
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert await holder == 1

    async def next(self):
        assert await self.client.send_command(3, b"next") == 3
        await until(lambda: len(self.received) >= len(self.BIG) + 4, 30, "the next command at the peer")

    def reached(self):
        return bytes(self.received[len(self.BIG):]), bytes(self.received[:len(self.BIG)]) == self.BIG

    expected = (b"next", True)

    def close(self):
        if self.reader is not None:
            self.conn.shutdown(socket.SHUT_RDWR)
            self.reader.join(10)
            self.conn.close()
        self.server.close()


CASES = {"a peripheral's connect": PeripheralConnect, "a scan": Scan,
         "a hand operation waiting for the link lock": HandLinkLock,
         "a TCP client command waiting for its slot": TcpCommandSlot}


@pytest.fixture(scope="module")
def peer():
    p = start_peer()
    yield p
    p.stop()


@pytest.mark.parametrize("case", CASES)
def test_a_call_cancelled_before_its_turn_never_reaches_the_peer_and_the_next_goes_on(case, probe, peer,
                                                                                    tmp_path):
    peer.mock.ResetLE()
    scenario = CASES[case](probe, peer, tmp_path)

    async def body():
        holder = await scenario.hold()
        probe.hold_cancel_signals(True)
        try:
            waiting = scenario.cancelled()
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            await scenario.release(holder)  # the turn was handed on meanwhile
            await settle(0.5)  # its call would have begun
        finally:
            probe.hold_cancel_signals(False)
        await scenario.next()
        await settle()  # anything of the cancelled call would show up meanwhile

    try:
        asyncio.run(asyncio.wait_for(body(), 90))
        assert scenario.reached() == scenario.expected
    finally:
        getattr(scenario, "close", lambda: None)()
