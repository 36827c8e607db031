"""A hand read returns its own registers or fails. Replies on the bus carry no
request id: a reply still owed to an abandoned attempt (one that timed out, or
whose read was cancelled) must never pass for the next read's reply."""
import asyncio

import pytest
from hand_fixtures import Fault, hand, open_client, run

from ra_duvuvi_zaz import orvex as o

POSITION, SPEED = 2000, 2006  # input registers of the two reads, six each
POSITIONS = [100, 200, 300, 400, 500, 600]
SPEEDS = [11, 22, 33, 44, 55, 66]


async def outcome(call, cancel_after=None):
    """The call's value, or the type of the error it ended with."""
    try:
        if cancel_after is None:
            return await call
        return await asyncio.wait_for(call, cancel_after)
    except (RuntimeError, TimeoutError) as e:
        return type(e)


# The position read's attempts are answered `seconds` late (the hand is busy);
# `occurrences` are the requests so delayed; `cancel_after` cancels the read.
@pytest.mark.parametrize("occurrences, seconds, cancel_after", [
    pytest.param({1, 2, 3}, 0.06, None, id="answered after 60 ms"),
    pytest.param({1, 2, 3}, 0.10, None, id="answered after 100 ms"),
    pytest.param({1, 2, 3}, 0.12, None, id="answered after 120 ms"),
    pytest.param({1}, 0.30, None, id="retried: first attempt answered after 300 ms"),
    pytest.param({1}, 0.10, 0.02, id="cancelled at 20 ms"),
])
def test_the_next_read_returns_its_own_registers_or_fails(occurrences, seconds, cancel_after):
    with hand() as sim:
        sim.banks[1].set_input(POSITION, POSITIONS)
        sim.banks[1].set_input(SPEED, SPEEDS)
        sim.add_fault(Fault("delay", slave=1, function=0x04, address=POSITION,
                            occurrences=occurrences, seconds=seconds))

        async def main():
            client = await open_client(sim)
            try:
                positions = await outcome(client.get_finger_positions(1), cancel_after)
                speeds = await outcome(client.get_finger_speeds(1))
            finally:
                await o.modbus_close(client)
            return positions, speeds

        positions, speeds = run(main())
    assert positions in (POSITIONS, RuntimeError, TimeoutError)
    assert speeds in (SPEEDS, RuntimeError)


def own_positions(slave):
    return [1000 * slave + f for f in range(6)]


async def poll_positions(client, slave, seconds):
    """Every outcome of reading `slave`'s positions again and again for `seconds`."""
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    seen = []
    while loop.time() < end:
        seen.append(await outcome(client.get_finger_positions(slave)))
    return seen


def poll_each_in_its_own_task(sim, slaves, seconds):
    for s in sim.banks:
        sim.banks[s].set_input(POSITION, own_positions(s))

    async def main():
        client = await open_client(sim)
        try:
            return await asyncio.gather(*[poll_positions(client, s, seconds) for s in slaves])
        finally:
            await o.modbus_close(client)

    return dict(zip(slaves, run(main())))


# Hands share one bus by slave id. The replies a silent or late hand still owes
# must not pass for another hand's, while the others are served between.
def test_eight_hands_one_silent_each_read_returns_its_own_positions():
    answering = tuple(range(1, 8))
    silent = 8
    with hand(slave_ids=answering) as sim:
        seen = poll_each_in_its_own_task(sim, answering + (silent,), 2.0)
    assert set(seen[silent]) == {RuntimeError}
    for s in answering:
        assert own_positions(s) in seen[s], s
        assert all(r in (own_positions(s), RuntimeError) for r in seen[s]), s


def test_a_late_hand_s_replies_never_reach_the_hand_read_between():
    with hand(slave_ids=(1, 2)) as sim:
        sim.add_fault(Fault("delay", slave=1, seconds=0.12))
        seen = poll_each_in_its_own_task(sim, (1, 2), 1.5)
    for s in (1, 2):
        assert all(r in (own_positions(s), RuntimeError) for r in seen[s]), s
    assert own_positions(1) in seen[1] or own_positions(2) in seen[2]


def own_speeds(slave):
    return [10 * slave + f for f in range(6)]


# A frame already on the line when a request goes out is never its reply, even
# while another hand owes one and the line keeps the start of that reply.
def test_a_reply_sent_twice_never_answers_the_next_read_while_another_hand_owes():
    with hand(slave_ids=(1, 2, 3)) as sim:
        for s in sim.banks:
            sim.banks[s].set_input(POSITION, own_positions(s))
            sim.banks[s].set_input(SPEED, own_speeds(s))
        sim.add_fault(Fault("no_reply", slave=1))
        sim.add_fault(Fault("late_duplicate", slave=2, function=0x04, address=POSITION,
                            seconds=0.005))

        async def main():
            client = await open_client(sim)
            try:
                owing = await outcome(client.get_finger_positions(1))
                sent = len(sim.replies)
                positions = await outcome(client.get_finger_positions(2))
                while len(sim.replies) < sent + 2:  # the copy is on the line
                    await asyncio.sleep(0.001)
                return owing, positions, await outcome(client.get_finger_speeds(2))
            finally:
                await o.modbus_close(client)

        owing, positions, speeds = run(main())
    assert owing is RuntimeError
    assert positions == own_positions(2)
    assert speeds == own_speeds(2)
