"""A cap stream without a socket, for scenarios that need the EEG buffer
filling while other threads read it: a chunk of frames of EEG blocks fed to a
MessageParser again and again from a daemon thread, its dispatch appending
them to the buffer on the module's workers. The chunks are also what a
recorded cap stream read back looks like (busy_replays.py)."""
import asyncio
import logging
import threading

import ra_duvuvi_zaz as rdz
from cap_sim import BLE, CapSim, frame, pattern_block

FRAMES = 100  # per chunk; EEG frames hold four blocks each
PARSER = rdz.MessageParser("cap-1", rdz.MsgType.Wendle)  # the one being fed
CHUNK = []


def eeg_chunk(gap=0):
    """FRAMES EEG frames as one chunk; each frame's first block comes `gap`
    numbers after the block before it (0: no jump, no warning)."""
    sim = CapSim()
    step = 4 + gap
    return b"".join(frame(sim.eeg_message([(t, pattern_block(t)) for t in range(k, k + 4)]).SerializeToString())
                    for k in range(0, step * FRAMES, step))


def status_chunk(frames=FRAMES):
    """Wi-Fi status reports of the BLE module as one chunk: no buffer takes
    them, so each goes to the message-response callback."""
    pb = CapSim().pb
    return b"".join(frame(pb.BleApp(msg_id=k, wifi_status=pb.WIFI_STATUS_CONN_SUCCESS).SerializeToString(), src=BLE)
                    for k in range(1, frames + 1))


def start():
    """Starts the feed; returns once the first chunk is in."""
    CHUNK[:] = [eeg_chunk()]
    # Each chunk starts the sequence again: that warning is not the point here.
    logging.getLogger("ra_duvuvi_zaz.wendle.data").setLevel(logging.ERROR)
    fed = threading.Event()

    async def feed():
        await PARSER.start_message_stream()
        while True:
            PARSER.receive_data(CHUNK[0])
            fed.set()
            await asyncio.sleep(0.001)

    threading.Thread(target=asyncio.run, args=(feed(),), daemon=True).start()
    assert fed.wait(20), "the feed did not start"
