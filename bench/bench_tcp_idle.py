"""Idle cost of a connected TCP client whose peer stays silent, next to an
idle asyncio loop, against the idle loop alone, both measured in this run.
Goal: the client adds less than 1% of one core.

The client streams into a parser when the module's MessageParser is built;
otherwise it connects through the test-only probe extension (RDZ_PROBE_DIR,
default this interpreter's wheel tree, build/<wheel tag>/wheel/tests/cpp),
which runs the same native client."""
import asyncio
import os
import time

from probe import load_probe

SECONDS = float(os.environ.get("RDZ_BENCH_IDLE_SECONDS", "5"))


async def idle_share(seconds):
    """Process CPU time over wall time while the loop idles, in % of one core."""
    wall0, cpu0 = time.perf_counter(), time.process_time()
    await asyncio.sleep(seconds)
    return 100.0 * (time.process_time() - cpu0) / (time.perf_counter() - wall0)


async def connect(rdz, probe, port):
    try:
        parser = rdz.MessageParser("bench", rdz.MsgType.Wendle)
    except NotImplementedError:
        parser = None
    if parser is not None:
        client = rdz.PyTcpClient("127.0.0.1", port)
        await client.start_data_stream(parser)
        return client, "PyTcpClient.start_data_stream"
    if probe is None:
        raise SystemExit("no MessageParser and no probe extension: nothing to connect with")
    client = probe.PyTcpClient("127.0.0.1", port)
    await probe.tcp_connect(client)
    return client, "probe tcp_connect"


async def main():
    import logging
    logging.getLogger("ra_duvuvi_zaz").setLevel(logging.ERROR)
    import ra_duvuvi_zaz as rdz
    probe = load_probe()
    peers = []

    async def silent(reader, writer):
        peers.append(writer)
        try:
            await reader.read()  # until the client goes
        except (asyncio.CancelledError, ConnectionError):
            pass

    server = await asyncio.start_server(silent, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    # Warm the runtime (its workers start on first use) before measuring.
    warm = rdz.PyTcpClient("127.0.0.1", port)
    try:
        await warm.send_command(0, b"")
    except RuntimeError:
        pass

    base = await idle_share(SECONDS)
    client, how = await connect(rdz, probe, port)
    while not peers:
        await asyncio.sleep(0.01)
    connected = await idle_share(SECONDS)
    added = connected - base
    print(f"idle loop alone:        {base:7.3f}% of a core over {SECONDS:g} s")
    print(f"with connected client:  {connected:7.3f}% of a core ({how})")
    print(f"added by the client:    {added:7.3f}% of a core, goal < 1%: "
          f"{'ok' if added < 1.0 else 'MISSED'}")
    del client
    server.close()
    for w in peers:
        w.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
