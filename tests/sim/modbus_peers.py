"""Independent Modbus RTU slaves for interop tests and benchmarks.

Each serves the register banks of a simulated hand (hand_sim.Bank) from
another implementation, on one end of a socat pseudo-terminal pair; the link
under test opens the other end.

    with ModbusPeer("pymodbus", slave=1, fw_type="V1Touch") as peer:
        ... open peer.path ...

As a script (the peer runs in its own process):
    python modbus_peers.py pymodbus|libmodbus PORT SLAVE FW_TYPE
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hand_sim import Bank  # noqa: E402

__all__ = ["ModbusPeer", "have_libmodbus", "have_socat"]

SIZE = 5000  # every address of both maps fits below this


def bank_arrays(slave: int, fw_type: str) -> tuple[list[int], list[int]]:
    bank = Bank(slave, fw_type)
    holding, inputs = [0] * SIZE, [0] * SIZE
    for addr, value in bank.holding.items():
        holding[addr] = value
    for addr, value in bank.input.items():
        inputs[addr] = value
    return holding, inputs


def serve_pymodbus(port: str, slave: int, fw_type: str) -> None:
    import asyncio

    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.framer import FramerType
    from pymodbus.server import StartAsyncSerialServer

    holding, inputs = bank_arrays(slave, fw_type)
    # The slave context adds 1 to every request address: blocks start at 1.
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(1, holding), ir=ModbusSequentialDataBlock(1, inputs))
    context = ModbusServerContext(slaves={slave: store}, single=False)
    print("ready", flush=True)
    asyncio.run(StartAsyncSerialServer(context=context, port=port, framer=FramerType.RTU, baudrate=115200))


def serve_libmodbus(port: str, slave: int, fw_type: str) -> None:
    import ctypes

    lib = ctypes.CDLL("libmodbus.so.5")
    lib.modbus_new_rtu.restype = ctypes.c_void_p
    lib.modbus_new_rtu.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char, ctypes.c_int, ctypes.c_int]
    lib.modbus_set_slave.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.modbus_connect.argtypes = [ctypes.c_void_p]
    lib.modbus_mapping_new.restype = ctypes.c_void_p
    lib.modbus_receive.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.modbus_reply.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]

    class Mapping(ctypes.Structure):
        _fields_ = [("nb_bits", ctypes.c_int), ("start_bits", ctypes.c_int),
                    ("nb_input_bits", ctypes.c_int), ("start_input_bits", ctypes.c_int),
                    ("nb_input_registers", ctypes.c_int), ("start_input_registers", ctypes.c_int),
                    ("nb_registers", ctypes.c_int), ("start_registers", ctypes.c_int),
                    ("tab_bits", ctypes.c_void_p), ("tab_input_bits", ctypes.c_void_p),
                    ("tab_input_registers", ctypes.POINTER(ctypes.c_uint16)),
                    ("tab_registers", ctypes.POINTER(ctypes.c_uint16))]

    ctx = lib.modbus_new_rtu(port.encode(), 115200, b"N", 8, 1)
    lib.modbus_set_slave(ctx, slave)
    if lib.modbus_connect(ctx) != 0:
        raise SystemExit("libmodbus: cannot open " + port)
    mapping = ctypes.cast(lib.modbus_mapping_new(0, 0, SIZE, SIZE), ctypes.POINTER(Mapping)).contents
    holding, inputs = bank_arrays(slave, fw_type)
    for i in range(SIZE):
        mapping.tab_registers[i] = holding[i]
        mapping.tab_input_registers[i] = inputs[i]
    query = ctypes.create_string_buffer(260)
    print("ready", flush=True)
    while True:
        n = lib.modbus_receive(ctx, query)
        if n > 0:
            lib.modbus_reply(ctx, query, n, ctypes.byref(mapping))


def have_socat() -> bool:
    return shutil.which("socat") is not None


def have_libmodbus() -> bool:
    import ctypes.util

    try:
        import ctypes

        ctypes.CDLL("libmodbus.so.5")
        return True
    except OSError:
        return False


def _holds_open(pid: int, path: str) -> bool:
    """True when process `pid` has the file at `path` open."""
    target = os.path.realpath(path)
    fd_dir = f"/proc/{pid}/fd"
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == target:
                return True
        except OSError:
            continue
    return False


class ModbusPeer:
    """A socat pty pair with `kind`'s slave serving on one end; `path` is the other."""

    def __init__(self, kind: str, slave: int = 1, fw_type: str = "V1Touch"):
        self._dir = tempfile.mkdtemp(prefix="rdz-peer-")
        server_end = os.path.join(self._dir, "server")
        self.path = os.path.join(self._dir, "client")
        self._socat = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={server_end}", f"pty,raw,echo=0,link={self.path}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(server_end) and os.path.exists(self.path)):
            if time.monotonic() > deadline:
                self.close()
                raise RuntimeError("socat did not create its ptys")
            time.sleep(0.01)
        self.path = os.path.realpath(self.path)
        self._server = subprocess.Popen([sys.executable, os.path.abspath(__file__), kind, server_end, str(slave),
                                         fw_type], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self._server.stdout.readline()
        if line.strip() != "ready":
            err = self._server.stderr.read() if self._server.poll() is not None else ""
            self.close()
            raise RuntimeError(f"{kind} server did not start: {line!r} {err}")
        # pymodbus opens its port only after saying ready: wait until it holds it.
        deadline = time.monotonic() + 10
        while not _holds_open(self._server.pid, server_end):
            if self._server.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"{kind} server did not open {server_end}")
            time.sleep(0.01)

    def close(self) -> None:
        for proc in (getattr(self, "_server", None), self._socat):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "ModbusPeer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


if __name__ == "__main__":
    kind, port, slave, fw = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    {"pymodbus": serve_pymodbus, "libmodbus": serve_libmodbus}[kind](port, slave, fw)
