"""Lead-off impedance through the simulated cap, checked against an
independent filter chain built with scipy.signal."""
import math

import numpy as np
import pytest
from scipy import signal as sps

from cap_fixtures import cap_sim
from cap_proc import run_cap

SQRT2 = 1.4142135623730951
CURRENT_UA = {"Cur6nA": 0.006, "Cur24nA": 0.024, "Cur6uA": 6.0, "Cur24uA": 24.0}


def reference_impedance(words, current_ua, fs=250):
    """Gain-1 microvolts, 50 Hz then 60 Hz band-stop, 30-32 Hz band-pass (each a
    second-order Butterworth at fs from rest), RMS, then the impedance."""
    x = np.asarray(words, dtype=float) * 9.0 * 2.0 ** -24 * 1e6
    for band, kind in (([49, 51], "bandstop"), ([59, 61], "bandstop"), ([30, 32], "bandpass")):
        b, a = sps.butter(2, band, btype=kind, fs=fs)
        x = sps.lfilter(b, a, x)
    rms = math.sqrt(float(np.sum(x * x)) / len(x))
    return rms * SQRT2 / current_ua / 1000.0 - 10.0


def references(channels, indices, current, fs=250):
    """The impedance of each channel from blocks `indices` of the simulator's
    lead-off pattern sampled at fs (its own amplitude on every channel)."""
    return [reference_impedance([cap_sim.leadoff_sine(i, c, fs) for i in indices], CURRENT_UA[current], fs)
            for c in channels]


COMMON = """
        rdz.set_imp_data_callback(lambda chip, values: IMP.append((chip, values)))
        client, parser = await connect(sim)
        async def result(n, what="result"):
            await until(lambda: len(IMP) >= n, what=what)
            return IMP[n - 1]
"""


def test_impedance_against_scipy_for_both_currents_and_zeros():
    r = run_cap(COMMON + """
        sim.leadoff_blocks = 250
        out = {}
        for k, (current, pattern) in enumerate((("Cur6nA", cap_sim.leadoff_sine), ("Cur6uA", cap_sim.leadoff_sine),
                                                ("Cur6nA", lambda i, c: 0))):
            # every measurement from filters at rest
            rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
            sim.leadoff_pattern = pattern
            await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, getattr(w.LeadOffCurrent, current))
            out[str(k)] = await result(k + 1)
        return out
    """)
    for key, current in (("0", "Cur6nA"), ("1", "Cur6uA")):
        chip, values = r[key]
        assert chip == 1 and len(values) == 32
        assert values[:8] == pytest.approx(references(range(8), range(250), current), rel=1e-6)
        assert values[8:] == [0.0] * 24
    assert r["0"][1][0] == pytest.approx(730.563, abs=1e-3)
    assert r["1"][1][0] == pytest.approx(-9.2594, abs=1e-4)
    assert r["2"][1] == [-10.0] * 8 + [0.0] * 24


def test_250_packet_rule_other_chips_and_faulty_blocks():
    r = run_cap(COMMON + """
        sim.auto_reply = False
        out = {}
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await sim.wait_requests(2)
        await sim.answer_leadoff()
        await sim.send_leadoff(1, range(248))                       # 62 messages
        await sim.send_leadoff(2, range(300))                       # another chip
        await sim.send_leadoff(1, range(300), lead_off_chip=7)      # no chip at all
        await sim.send_blocks([(900, b"\\x00" * 107), (901, b"")], lead_off_chip=1)   # refused blocks
        await sync(sim)
        out["before"] = len(IMP)
        await sim.send_leadoff(1, range(248, 252))                  # the 63rd message
        # The result comes on a delivery thread of its own, apart from the
        # marker's: waited for, then nothing more.
        await until(lambda: IMP, what="the result")
        await sync(sim)
        out["after"] = len(IMP)
        out["values"] = IMP[0][1] if IMP else None
        out["warns"] = logs(level="WARNING")
        return out
    """)
    assert r["before"] == 0 and r["after"] == 1
    # the newest 250 of 252 blocks: indices 2..251
    assert r["values"][:8] == pytest.approx(references(range(8), range(2, 252), "Cur6nA"), rel=1e-6)
    assert r["warns"] == ["Lead-off block dropped: 107 bytes, expected 108 (seqNum 900)",
                          "Lead-off block dropped: 0 bytes, expected 108 (seqNum 901)"]


@pytest.mark.parametrize("reply", [None, "second"])
def test_loop_walks_the_chips_through_the_cap_and_stops(reply):
    r = run_cap(COMMON + """
        sim.leadoff_reply = %r
        sim.leadoff_blocks = 252
        first = await client.start_leadoff_check(True, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur24nA)
        await result(5, "five results")
        await client.stop_leadoff_check()
        n = len(IMP)
        await asyncio.sleep(0.5)
        await sync(sim)
        lead = [(m.msg_id, m.eeg.enable.value, m.eeg.lead_off.chip, m.eeg.lead_off.current, m.eeg.mode)
                for m in sim.requests if m.HasField("eeg")]
        return {"first": first, "chips": [c for c, _ in IMP], "values": [v for _, v in IMP[:4]], "n": n,
                "after_stop": len(IMP), "lead": lead, "streams": sim.leadoff_streams}
    """ % reply)
    assert r["first"] == 2
    assert r["chips"][:5] == [1, 2, 3, 4, 1]
    # Each chip's first measurement, from filters at rest: its eight channels
    # join the values of the chips before it (blocks 2 to 251 of its stream).
    ref = references(range(32), range(2, 252), "Cur24nA")
    for k, values in enumerate(r["values"]):
        measured = 8 * (k + 1)
        assert values[:measured] == pytest.approx(ref[:measured], rel=1e-6), k + 1
        assert values[measured:] == [0.0] * (32 - measured)
    assert r["after_stop"] == r["n"]
    lead = r["lead"]
    # pairs: (id, enable false) then (id + 1, lead-off of the next chip, enable true, mode 2)
    pairs = [lead[k:k + 2] for k in range(0, 10, 2)]
    for k, (a, b) in enumerate(pairs):
        assert b[0] == a[0] + 1 and a[1] is False and b[1:] == [True, [1, 2, 3, 4, 1][k], 2, 2]
    assert r["streams"][:5] == [1, 2, 3, 4, 1]


# The guide's figures (kOhm): chip 1's channel 1 in the first, the second and
# the third check after the filters were designed, chip 2's channel 9 on a
# looping check's first and second visit; at 250 Hz, and at 2,000 Hz.
FIGURE_NAMES = ("first", "second", "third", "chip 2 first", "chip 2 again")
GUIDE_FIGURES = {250: (735.2, 828.7, 828.0, 586.2, 661.0), 2000: (731.9, 826.2, 825.4, 583.5, 658.9)}


@pytest.mark.parametrize("fs", [250, 500, 1000, 2000])
def test_a_result_covers_one_second_at_the_filters_rate(fs):
    """The cap and the filters at fs, the same 31.25 Hz excitation, each
    request streaming one second of blocks and the two more the guide's cap
    sends: every result covers one second, so the filters settle alike and the
    guide's 250 Hz figures hold within 1 % at every rate."""
    r = run_cap(COMMON + """
        fs = %r
        sim.leadoff_pattern = lambda i, c: cap_sim.leadoff_sine(i, c, fs)
        sim.leadoff_blocks = int(fs) + 2
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, fs)
        for k, loop in enumerate((False, False, False, True)):
            rdz.set_imp_data_callback(lambda chip, values: IMP.append((chip, values)))
            if loop:
                rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, fs)   # filters at rest
            await client.start_leadoff_check(loop, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
            await result(9 if loop else k + 1)
            await client.stop_leadoff_check()
        return {"results": IMP[:9], "lens": [m for m in logs() if "len: " in m][:1]}
    """ % float(fs))
    results = r["results"]
    assert [chip for chip, _ in results] == [1, 1, 1, 1, 2, 3, 4, 1, 2]
    # The newest second of the blocks the first messages carried, four to one.
    end = -(-fs // 4) * 4
    assert r["lens"] == [f"Chip1, offset:0, len: {fs}, seqNum from {end - fs} to {end - 1}"]
    assert results[0][1][:8] == pytest.approx(references(range(8), range(end - fs, end), "Cur6nA", fs), rel=1e-6)
    read = dict(zip(FIGURE_NAMES, (results[0][1][0], results[1][1][0], results[2][1][0], results[4][1][8],
                                   results[8][1][8])))
    assert read == pytest.approx(dict(zip(FIGURE_NAMES, GUIDE_FIGURES[250])), rel=0.01)
    if fs in GUIDE_FIGURES:
        assert read == pytest.approx(dict(zip(FIGURE_NAMES, GUIDE_FIGURES[fs])), abs=0.05)
    # A looping check from filters at rest reads chip 1 as the checks did.
    assert [results[3][1][0], results[7][1][0]] == [read["first"], read["second"]]


def test_filters_at_another_rate_than_the_caps_take_their_own_second():
    """The guide's wrong-rate figure: a cap at 250 Hz read with filters
    designed for 500 Hz, whose result covers 500 blocks."""
    r = run_cap(COMMON + """
        sim.leadoff_blocks = 502
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY, 500.0)
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        return {"result": await result(1), "lens": [m for m in logs() if "len: " in m]}
    """)
    assert r["lens"] == ["Chip1, offset:0, len: 500, seqNum from 0 to 499"]
    assert r["result"][1][0] == pytest.approx(-1.2, abs=0.05)


def test_callbacks_may_call_back_into_the_lead_off_functions():
    # The impedance-data callback runs with every lead-off lock released: it
    # may empty the chip buffers, set its own slot, start and stop a check.
    r = run_cap("""
        client, parser = await connect(sim)
        sim.auto_reply = False
        errors = []
        def cb(chip, values):
            IMP.append((chip, values))
            try:
                w.clear_imp_eeg_buffers()
                rdz.set_imp_data_callback(cb)
                if len(IMP) < 3:
                    client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
                else:
                    client.stop_leadoff_check()
            except RuntimeError as e:         # no running event loop on the dispatch thread
                errors.append(str(e))
        rdz.set_imp_data_callback(cb)
        first = await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        for k in range(4):
            # The cap's reply to the newest start: a start made by the callable
            # sent nothing, but took its pair of ids all the same.
            reply = sim.pb.MainApp(msg_id=first + 2 * k)
            reply.eeg.mode = sim.pb.EEG_MODE_LEAD_OFF
            await sim.send_message(reply)
            await sim.send_leadoff(1, range(252))
            await sync(sim)
            if k < 3:
                await until(lambda: len(errors) > k, what="the callable's call")
        return {"chips": [c for c, _ in IMP], "errors": errors}
    """)
    assert r["chips"] == [1, 1, 1]
    assert len(r["errors"]) == 3 and all("event loop" in e for e in r["errors"])


POOLS = pytest.mark.parametrize("workers", ["1", "2"])


def third(i, c):
    """The second check's own blocks: a third of the first check's amplitude."""
    return cap_sim.leadoff_sine(i, c) // 3


# The same pattern, as a scenario sets it.
THIRD = "lambda i, c: cap_sim.leadoff_sine(i, c) // 3"


def assert_only_the_new_checks_result(results, blocks=range(2, 252)):
    """One result, from the second check's own `blocks` alone (by default the
    newest 250 of its first 252)."""
    assert len(results) == 1
    expected = [reference_impedance([third(i, c) for i in blocks], CURRENT_UA["Cur6nA"]) for c in range(8)]
    assert results[0][:8] == pytest.approx(expected, rel=1e-6)
    assert results[0][8:] == [0.0] * 24


@POOLS
@pytest.mark.parametrize("answered", ["first", "second"])
def test_a_new_check_gets_nothing_of_the_stopped_one(workers, answered):
    # The first check streams on while the test stops it and starts the next:
    # blocks of the first are still on their way when the second begins. The
    # cap answers a start (either request of its pair): its reply to the
    # second start is the boundary.
    r = run_cap("""
        A, B = [], []
        rdz.set_imp_data_callback(lambda chip, values: A.append(values))
        client, parser = await connect(sim)
        sim.leadoff_reply = %r
        sim.leadoff_blocks = 40000
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: A, what="the first check's result")
        await client.stop_leadoff_check()
        a_at_stop = len(A)
        rdz.set_imp_data_callback(lambda chip, values: B.append(values))
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0)   # filters at rest
        sim.leadoff_blocks = 250
        sim.leadoff_pattern = %s
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: B, what="the second check's result")
        await asyncio.sleep(0.3)
        await sync(sim)
        return {"a_after_stop": len(A) - a_at_stop, "b": B}
    """ % (answered, THIRD), env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert r["a_after_stop"] == 0
    assert_only_the_new_checks_result(r["b"], range(250))


@POOLS
def test_stop_drops_the_results_waiting_for_the_callable(workers):
    # The first call blocks the impedance lane while the check goes on
    # measuring; the stop comes with results still queued behind it.
    # The cap streams at a pace (eight times a real cap's 250 blocks a
    # second), so that in this process it leaves the module the interpreter
    # lock; the blocked call waits until the scenario ends, however long a
    # sanitized run takes.
    r = run_cap("""
        release = threading.Event()
        A, B = [], []
        def blocking(chip, values):
            A.append(values)
            release.wait()
        rdz.set_imp_data_callback(blocking)
        try:
            client, parser = await connect(sim)
            sim.leadoff_blocks, sim.leadoff_rate = 40000, 2000
            await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
            measured = lambda: len([m for m in logs(level="DEBUG") if m.startswith("Chip1, offset:0")])
            await until(lambda: measured() >= 6, what="results queued behind the blocked call")
            await client.stop_leadoff_check()
            rdz.set_imp_data_callback(lambda chip, values: B.append(values))
            release.set()
            await asyncio.sleep(0.5)
            await sync(sim)
            return {"a": len(A), "b": len(B), "measured": measured()}
        finally:
            release.set()
    """, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert r["measured"] >= 6
    assert r["a"] == 1 and r["b"] == 0


# ---------------------------------------------------------------- a cap that does not reply

# Blocks a second of the streaming caps below: four times a real cap's 250,
# to keep the runs short, and paced, so that the cap, which runs in the
# scenario's process, leaves the module the interpreter lock.
RATE = 1000


@POOLS
@pytest.mark.parametrize("loop, burst, raises", [
    (False, False, False), (True, False, False), (True, True, False), (False, True, False), (False, False, True),
], ids=["single", "loop", "loop-bursts", "single-burst", "raising-callable"])
def test_a_check_measures_without_a_reply(workers, loop, burst, raises):
    # The cap answers no lead-off request: it streams on, or sends a burst of
    # 252 blocks per request, at its rate.
    wanted = 1 if burst and not loop else 5
    r = run_cap("""
        def cb(chip, values):
            IMP.append((chip, values))
            if %r:
                raise ValueError("the callable's own error")
        rdz.set_imp_data_callback(cb)
        client, parser = await connect(sim)
        sim.leadoff_blocks, sim.leadoff_rate = %d, %d
        await client.start_leadoff_check(%r, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: len(IMP) >= %d, what="the results")
        await asyncio.sleep(0.3)
        await sync(sim)
        await client.stop_leadoff_check()
        return {"chips": [c for c, _ in IMP], "first": IMP[0][1], "streams": sim.leadoff_streams}
    """ % (raises, 252 if burst else 40000, RATE, loop, wanted), env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    chips = r["chips"]
    assert chips[:wanted] == ([1, 2, 3, 4, 1] if loop else [1] * wanted)
    if burst and not loop:
        assert chips == [1]
    if loop:
        assert r["streams"][:5] == [1, 2, 3, 4, 1]
    # The newest 250 of the first 252 blocks, filters at rest.
    assert r["first"][:8] == pytest.approx(references(range(8), range(2, 252), "Cur6nA"), rel=1e-6)


@POOLS
def test_a_new_check_without_a_reply_begins_where_its_request_went_out(workers):
    # The cap streams at its rate and answers nothing; once it has taken the
    # stop, the next check's first result is its own blocks alone.
    r = run_cap("""
        A, B = [], []
        rdz.set_imp_data_callback(lambda chip, values: A.append(values))
        client, parser = await connect(sim)
        sim.leadoff_blocks, sim.leadoff_rate = 40000, %d
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: len(A) >= 2, what="the first check's results")
        asked = len(sim.requests)
        await client.stop_leadoff_check()
        await sim.wait_requests(asked + 1)
        rdz.set_imp_data_callback(lambda chip, values: B.append(values))
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0)   # filters at rest
        sim.leadoff_pattern = cap_sim_third
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: len(B) >= 2, what="the second check's results")
        await client.stop_leadoff_check()
        return {"b": B[:1]}
    """.replace("cap_sim_third", THIRD) % RATE,
        env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert_only_the_new_checks_result(r["b"])


@pytest.mark.parametrize("how", ["no connection", "no event loop"])
def test_a_start_that_sends_nothing_begins_at_once(how):
    # Its settings are written and nothing will mark where its request went
    # out: frames replayed by hand into a parser are measured with them.
    r = run_cap("""
        rdz.set_imp_data_callback(lambda chip, values: IMP.append((chip, values)))
        client = w.WendleClient("127.0.0.1", 9)
        errors = []
        def start():
            try:
                return client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6uA)
            except RuntimeError as e:
                errors.append(str(e))
        if %r == "no connection":
            try:
                await start()
            except RuntimeError as e:
                errors.append(str(e))
        else:
            t = threading.Thread(target=start)
            t.start()
            t.join()
        parser = rdz.MessageParser("replay", rdz.MsgType.Wendle)
        await parser.start_message_stream()
        for k in range(0, 252, 4):
            m = sim.eeg_message([(i, sim.leadoff_block(1, i)) for i in range(k, k + 4)], lead_off_chip=1)
            parser.receive_data(frame(m.SerializeToString()))
        await until(lambda: IMP, what="a result")
        await asyncio.sleep(0.3)
        return {"errors": errors, "imp": IMP}
    """ % how)
    assert len(r["errors"]) == 1
    assert ("No active connection" if how == "no connection" else "event loop") in r["errors"][0]
    assert len(r["imp"]) == 1
    assert r["imp"][0][1][:8] == pytest.approx(references(range(8), range(2, 252), "Cur6uA"), rel=1e-6)


def test_a_restart_from_the_callable_goes_on_measuring():
    # A start made by the impedance-data callable has no event loop to send
    # from: its check begins at once, on the blocks that follow.
    r = run_cap("""
        client, parser = await connect(sim)
        errors = []
        def cb(chip, values):
            IMP.append((chip, values))
            if len(IMP) <= 2:
                try:
                    client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
                except RuntimeError as e:
                    errors.append(str(e))
        rdz.set_imp_data_callback(cb)
        sim.leadoff_blocks, sim.leadoff_rate = 40000, %d
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: len(IMP) >= 4, what="results after two restarts")
        await client.stop_leadoff_check()
        return {"errors": errors, "chips": [c for c, _ in IMP]}
    """ % RATE)
    assert len(r["errors"]) == 2 and all("event loop" in e for e in r["errors"])
    assert r["chips"][:4] == [1, 1, 1, 1]


@POOLS
def test_a_cap_that_stops_replying_costs_only_the_wait(workers):
    # The cap answered the first start, so its reply to the next is waited
    # for; it sends none, only a burst: the burst is measured once the wait
    # is over, though no block follows it.
    r = run_cap("""
        rdz.set_imp_data_callback(lambda chip, values: IMP.append((chip, values)))
        client, parser = await connect(sim)
        sim.leadoff_reply, sim.leadoff_blocks, sim.leadoff_rate = "second", 252, %d
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: IMP, what="the first result")
        await client.stop_leadoff_check()
        sim.leadoff_reply = None
        rdz.set_imp_data_callback(lambda chip, values: IMP.append((chip, values)))
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0)   # filters at rest
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6uA)
        await until(lambda: len(IMP) >= 2, what="the second result")
        await asyncio.sleep(0.3)
        return {"n": len(IMP), "second": IMP[1][1]}
    """ % RATE, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert r["n"] == 2
    assert r["second"][:8] == pytest.approx(references(range(8), range(2, 252), "Cur6uA"), rel=1e-6)


LEADOFF_BYTES = """
        import os
        def leadoff_bytes(indices):
            # Blocks `indices` of chip 1, four a message, framed as the cap sends them.
            idx = list(indices)
            return b"".join(frame(sim.eeg_message([(i, sim.leadoff_block(1, i)) for i in idx[k:k + 4]],
                                                  lead_off_chip=1).SerializeToString()) for k in range(0, len(idx), 4))

        async def send_received(data):
            # Handed to the socket whole on return: far less than it holds,
            # so received, and on its way to the dispatch.
            await sim.send_raw(data)
            while sim._writer.transport.get_write_buffer_size():
                await asyncio.sleep(0.001)

        # A check started and stopped on a cap that answers nothing; B takes
        # the next one's results.
        async def stopped_first():
            B = []
            client, parser = await connect(sim)
            sim.leadoff_blocks = 0
            await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
            await client.stop_leadoff_check()
            rdz.set_imp_data_callback(lambda chip, values: B.append(values))
            return B, client, parser  # the parser kept: its stream goes on
"""

OLD_TAIL = LEADOFF_BYTES + """
        async def send_old_tail(n):
            # n blocks of the check before, in one write, received on return.
            await send_received(leadoff_bytes(range(n)))
"""


@POOLS
def test_blocks_received_before_a_start_went_out_are_the_check_befores(workers):
    # The cap answers nothing; a tail of the stopped check's blocks is still
    # unread or undispatched when the next start is called.
    r = run_cap(OLD_TAIL + """
        B, client, parser = await stopped_first()
        await send_old_tail(240)
        sim.leadoff_blocks, sim.leadoff_rate, sim.leadoff_pattern = 252, %d, cap_sim_third
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await until(lambda: B, what="the new check's result")
        await asyncio.sleep(0.3)
        await sync(sim)
        return {"b": B}
    """.replace("cap_sim_third", THIRD) % RATE,
        env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert_only_the_new_checks_result(r["b"])


@POOLS
def test_a_replying_cap_has_the_blocks_before_its_reply_dropped(workers):
    # The cap answered the first start; after the next one went out it still
    # sends the stopped check's blocks (sent before it took the request),
    # then its reply, then the new check's blocks.
    r = run_cap(OLD_TAIL + STREAM_THEN_START + REPLIED_FIRST + """
        await leadoff()
        await sim.wait_requests(5)
        await send_old_tail(1000)   # enough for results of their own
        await sim.answer_leadoff()
        sim.leadoff_pattern = cap_sim_third
        await sim.send_leadoff(1, range(252))
        await until(lambda: B, what="the new check's result")
        await asyncio.sleep(0.3)
        await sync(sim)
        return {"b": B}
    """.replace("cap_sim_third", THIRD),
        env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert_only_the_new_checks_result(r["b"])


# ---------------------------------------------------------------- where a start's request went out


# The first start, once the stream has connected.
STREAM_THEN_START = """
        async def first_start():
            await client.start_data_stream(parser)
            await leadoff()
"""

# The first check on a cap that answers a start; `first_start` makes its start.
REPLIED_FIRST = """
        A, B = [], []
        sim.auto_reply = False
        rdz.set_imp_data_callback(lambda chip, values: A.append(values))
        client = w.WendleClient("127.0.0.1", sim.port)
        parser = rdz.MessageParser("cap-1", rdz.MsgType.Wendle)
        leadoff = lambda: client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await first_start()
        await sim.wait_requests(2)
        await sim.answer_leadoff()
        await sim.send_leadoff(1, range(252))
        await until(lambda: A, what="the first check's result")
        await client.stop_leadoff_check()
        rdz.set_imp_data_callback(lambda chip, values: B.append(values))
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0)   # filters at rest
"""


@POOLS
@pytest.mark.parametrize("order", ["gathered with the stream", "cancelled while it writes"])
def test_a_start_that_went_out_is_held_for_a_replying_caps_answer(workers, order):
    # The cap answered the first start; after the next one went out it still
    # sends blocks of the stopped check, then its reply, then the new check's.
    # The first start is made beside start_data_stream, before it connected:
    # its request went out on the connection all the same. Or the second is
    # cancelled once its write has begun (a test hold keeps it waiting, as for
    # room in the socket): it went out whole, and its reply is awaited.
    r = run_cap((LEADOFF_BYTES + """
        async def first_start():
            if ORDER == "gathered with the stream":
                await asyncio.gather(client.start_data_stream(parser), leadoff())
            else:
                await client.start_data_stream(parser)
                await leadoff()
""" + REPLIED_FIRST + """
        cancelled = False
        if ORDER == "cancelled while it writes":
            os.environ["RDZ_TEST_MARKED_WRITE_HOLD_MS"] = "3000"
            start = asyncio.ensure_future(leadoff())
            held = lambda: [m for m in logs("ra_duvuvi_zaz.utils.tcp_client", "DEBUG") if m.startswith("Test hold")]
            await until(held, what="the start's write")
            start.cancel()
            try:
                await start
            except asyncio.CancelledError:
                cancelled = True
        else:
            await leadoff()
        await sim.wait_requests(5, timeout=60)
        await sim.send_raw(leadoff_bytes(range(5000, 5252)))
        await sim.answer_leadoff()
        sim.leadoff_pattern = cap_sim_third
        await sim.send_leadoff(1, range(252))
        await until(lambda: B, what="the new check's result")
        await asyncio.sleep(0.3)
        await sync(sim)
        return {"b": B, "cancelled": cancelled}
    """).replace("ORDER", repr(order)).replace("cap_sim_third", THIRD),
        env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert r["cancelled"] == (order == "cancelled while it writes")
    assert_only_the_new_checks_result(r["b"])


@POOLS
def test_a_message_cut_by_the_starts_write_is_the_check_befores(workers):
    # The cap answers nothing. Half of a message of the stopped check has
    # come when the next start's request goes out; its other half follows,
    # then the new check's blocks.
    r = run_cap(LEADOFF_BYTES + """
        B, client, parser = await stopped_first()
        old = leadoff_bytes(range(9000, 9004))
        await send_received(old[:len(old) // 2])
        await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await sim.wait_requests(5)
        await sim.send_raw(old[len(old) // 2:])
        sim.leadoff_pattern = cap_sim_third
        await sim.send_leadoff(1, range(252))
        await until(lambda: B, what="the new check's result")
        await asyncio.sleep(0.3)
        await sync(sim)
        return {"b": B}
    """.replace("cap_sim_third", THIRD), env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert_only_the_new_checks_result(r["b"])


@POOLS
@pytest.mark.parametrize("replies", [True, False], ids=["replies", "stops replying"])
def test_a_client_lagging_behind_a_replying_cap_never_cuts_the_wait_short(workers, replies):
    # The cap answered the first start. Once the next one went out the client
    # reads nothing for longer than the wait for a reply (a test hold, as a
    # stalled client), while the cap sends 400 blocks of the stopped check,
    # its reply (or none), and the new check's blocks. The wait ends only once
    # the client has read all of it: with the reply, or, without one, on the
    # newest blocks held, and a debug record says so.
    r = run_cap((LEADOFF_BYTES + STREAM_THEN_START + REPLIED_FIRST + """
        backlog = leadoff_bytes(range(5000, 5400))
        sim.leadoff_pattern = cap_sim_third
        fresh = leadoff_bytes(range(252))
        os.environ["RDZ_TEST_MARKED_READ_HOLD_MS"] = "4000"
        await leadoff()
        requests = await sim.wait_requests(5)
        reply = frame(sim.leadoff_reply_to(requests[-1]).SerializeToString()) if REPLIES else b""
        await sim.send_raw(backlog + reply + fresh)
        await until(lambda: B, what="the new check's result")
        await asyncio.sleep(0.3)
        await sync(sim)
        return {"b": B, "unanswered": [m for m in logs(level="DEBUG") if "no reply to its start" in m]}
    """).replace("REPLIES", repr(replies)).replace("cap_sim_third", THIRD),
        env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert_only_the_new_checks_result(r["b"])
    assert len(r["unanswered"]) == (0 if replies else 1)
