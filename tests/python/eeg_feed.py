"""A cap stream without a socket, for scenarios that need the EEG buffer
filling while other threads read it: a chunk of frames of EEG blocks fed to a
MessageParser again and again from a daemon thread, its dispatch appending
them to the buffer on the module's workers."""
import asyncio
import logging
import threading

import ra_duvuvi_zaz as rdz
from cap_sim import CapSim, frame, pattern_block

FRAMES = 100  # of four blocks each, fed as one chunk
PARSER = rdz.MessageParser("cap-1", rdz.MsgType.Wendle)  # the one being fed
CHUNK = []


def start():
    """Starts the feed; returns once the first chunk is in."""
    sim = CapSim()
    CHUNK[:] = [b"".join(frame(sim.eeg_message([(t, pattern_block(t)) for t in range(k, k + 4)]).SerializeToString())
                     for k in range(0, 4 * FRAMES, 4))]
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
