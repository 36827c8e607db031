"""Real peers for the transport tests: asyncio TCP servers on the loopbacks,
a refused port, a pseudo-terminal device and a fake sysfs tree."""
import asyncio
import fcntl
import os
import socket
import struct
import tty

HOSTS = ["127.0.0.1", "::1"]


class TcpPeer:
    """An asyncio TCP server on `host` port 0 that records its connections.
    Writes can be split into pieces; a connection can be closed or reset."""

    def __init__(self, host):
        self.host = host
        self.port = None
        self.conns = []  # (reader, writer) per accepted connection
        self.received = []  # bytearray per connection
        self._server = None
        self._accepted = asyncio.Event()

    async def __aenter__(self):
        self._server = await asyncio.start_server(self._on_conn, self.host, 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        for _, w in self.conns:
            w.close()
        self._server.close()
        await self._server.wait_closed()

    async def _on_conn(self, reader, writer):
        self.conns.append((reader, writer))
        buf = bytearray()
        self.received.append(buf)
        self._accepted.set()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                buf.extend(data)
        except (ConnectionError, OSError):
            pass

    async def accepted(self, n=1, timeout=10):
        async def wait():
            while len(self.conns) < n:
                self._accepted.clear()
                await self._accepted.wait()
        await asyncio.wait_for(wait(), timeout)
        return self.conns[n - 1][1]

    async def send(self, data, pieces=1, index=-1, pause=0.02):
        """Writes `data` on connection `index` in `pieces` writes, pausing between them."""
        w = self.conns[index][1]
        step = max(1, -(-len(data) // pieces))
        for i in range(0, len(data), step):
            w.write(data[i:i + step])
            await w.drain()
            await asyncio.sleep(pause)

    async def got(self, n, index=-1, timeout=10):
        """Waits until connection `index` received at least n bytes; returns them."""
        async def wait():
            while len(self.received[index]) < n:
                await asyncio.sleep(0.01)
        await asyncio.wait_for(wait(), timeout)
        return bytes(self.received[index])

    def close(self, index=-1):
        self.conns[index][1].close()

    def abort(self, index=-1):
        """Resets the connection: a linger time of 0 makes the close send RST."""
        transport = self.conns[index][1].transport
        transport.get_extra_info("socket").setsockopt(
            socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        transport.abort()


def refused_port(host):
    """A port that was bound, then closed: nothing listens there."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class PtyDevice:
    """A pseudo-terminal: the code opens `path`, the test plays the device on `master`."""

    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)

    def write(self, data):
        view = memoryview(data)
        for _ in range(1000):
            if not view:
                return
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                import time
                time.sleep(0.005)
        raise AssertionError("device write stalled")

    async def read(self, n, timeout=10):
        """Reads exactly n bytes (fewer only when the time runs out)."""
        out = bytearray()
        loop = asyncio.get_running_loop()
        end = loop.time() + timeout
        while len(out) < n and loop.time() < end:
            try:
                out += os.read(self.master, n - len(out))
            except (BlockingIOError, OSError):
                await asyncio.sleep(0.01)
        return bytes(out)

    async def quiet(self, wait=0.2):
        """Whatever arrives within `wait`."""
        await asyncio.sleep(wait)
        try:
            return os.read(self.master, 65536)
        except (BlockingIOError, OSError):
            return b""

    def descriptors(self):
        """How many descriptors of this process point at the device."""
        n = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                n += os.readlink(f"/proc/self/fd/{fd}") == self.path
            except OSError:
                pass
        return n

    def is_free(self):
        """Whether an open now could take the exclusive lock every port open takes."""
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
        finally:
            os.close(fd)

    def close(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None


def fake_sysfs(root, ports):
    """Builds class/tty entries under `root` the way the kernel links them.
    `ports`: (tty name, (vid, pid) for a USB adapter, or None for a PNP port)."""
    os.makedirs(os.path.join(root, "class", "tty"), exist_ok=True)
    os.makedirs(os.path.join(root, "bus", "pnp"), exist_ok=True)
    for i, (name, ids) in enumerate(ports):
        if ids is None:
            dev = os.path.join(root, "devices", "pnp0", f"00:0{i}")
            os.makedirs(dev)
            os.symlink(os.path.join(root, "bus", "pnp"), os.path.join(dev, "subsystem"))
        else:
            usb = os.path.join(root, "devices", "pci0000:00", "0000:00:14.0", f"usb{i + 1}", f"{i + 1}-1")
            os.makedirs(usb)
            for attr, value in (("idVendor", ids[0]), ("idProduct", ids[1])):
                with open(os.path.join(usb, attr), "w") as f:
                    f.write(f"{value:04x}\n")
            dev = os.path.join(usb, f"{i + 1}-1:1.0", name)
            os.makedirs(dev)
        entry = os.path.join(root, "class", "tty", name)
        os.makedirs(entry)
        os.symlink(os.path.relpath(dev, entry), os.path.join(entry, "device"))
