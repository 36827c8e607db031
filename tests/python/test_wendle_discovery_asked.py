"""wendle.start_scan against caps that answer only what they are asked
(tests/sim/mdns_asked_responder.py): the browser has to ask for every record
it needs, and again before it expires. Each test runs in a network namespace
of its own (netns.py)."""
import textwrap

import pytest

from netns import run_in_netns


def scan_in_netns(body):
    """Runs `body` (the inside of `async def main()`) in a namespace with
    loopback up; returns its one emit()."""
    body = textwrap.indent(textwrap.dedent(body).strip("\n"), "    ")
    [r] = run_in_netns("import asyncio, ra_duvuvi_zaz\nw = ra_duvuvi_zaz.wendle\nnet_up()\n"
                       "async def main():\n" + body + "\nasyncio.run(main())\n")
    return r


@pytest.mark.parametrize("flush, then", [
    (True, ["127.0.0.3", 4321]),   # the new address replaces the old at once
    (False, ["127.0.0.2", 4321]),  # a shared record only adds to the old
])
def test_a_cap_that_moves_is_found_at_its_new_address(flush, then):
    r = scan_in_netns(f"""
        with AskedResponder() as resp:
            resp.register("cap-1", port=4321, host="cap-1.local.", addresses=["127.0.0.2"])
            first = await asyncio.wait_for(w.start_scan(), 20)
            await asyncio.sleep(1.2)  # older than the second a flush spares
            resp.move("cap-1.local.", ["127.0.0.3"], flush={flush!r})
            await asyncio.sleep(1.0)
            then = await asyncio.wait_for(w.start_scan(), 20)
        emit(first=first, then=then)
        """)
    assert r["first"] == ["127.0.0.2", 4321]
    assert r["then"] == then


def test_short_lived_records_are_asked_for_again_for_as_long_as_the_cap_is_there():
    # Each record lives 2 s and scans come 3 s apart: every scan needs
    # records asked for again, far more often than any fixed budget allows.
    r = scan_in_netns("""
        with AskedResponder() as resp:
            resp.register("cap-1", port=4321, ttl={"srv": 2, "txt": 2, "addr": 2})
            found = []
            for _ in range(4):
                found.append(await asyncio.wait_for(w.start_scan(), 10))
                await asyncio.sleep(3)
            asked = resp.asked()
        emit(found=found, srv=sum(t == "SRV" for _, t in asked), a=sum(t == "A" for _, t in asked))
        """)
    assert r["found"] == [["127.0.0.1", 4321]] * 4
    assert r["srv"] >= 6 and r["a"] >= 6


def test_a_flood_of_unresolvable_pointers_cannot_hide_a_cap():
    r = scan_in_netns("""
        with AskedResponder() as resp:
            resp.pointers("zz-bogus-", 300)  # answered before the cap's own pointer
            resp.register("cap-1", port=4321)
            found = await asyncio.wait_for(w.start_scan(), 20)
            # A second scan is handed every instance known: the cap's
            # resolution among them is not lost behind the flood.
            again = await asyncio.wait_for(w.start_scan(), 20)
        emit(found=[found, again])
        """)
    assert r["found"] == [["127.0.0.1", 4321]] * 2



def test_a_flood_of_address_less_instances_from_another_host_cannot_hide_a_cap():
    # 300 instances with a service and a text but never an address, announced
    # again and again from another host: once they had their time to get an
    # address, they give their places to the cap, which announces nothing.
    r = scan_in_netns("""
        flood = lambda: [m for m in mdns_lines("DEBUG") if "ServiceFound" in m and "zz-flood-" in m]
        with Flooder(300), AskedResponder() as resp:
            first = asyncio.ensure_future(w.start_scan())
            await wait_until(lambda: len(flood()) >= 256, what="the bound filled by the flood")
            await asyncio.sleep(3)  # longer than an instance waits for an address
            resp.register("cap-1", port=4321)
            try:
                found = await asyncio.wait_for(w.start_scan(), 15)
            except asyncio.TimeoutError:
                found = None
            try:
                first = await asyncio.wait_for(first, 5)
            except asyncio.TimeoutError:
                first = None
        emit(found=[found, first], flood=len(flood()))
        """)
    assert r["found"] == [["127.0.0.1", 4321]] * 2
    assert r["flood"] >= 256

def test_an_instance_name_with_a_dot_is_asked_for_under_its_own_labels():
    r = scan_in_netns("""
        with AskedResponder() as resp:
            resp.register("cap.v2", port=4321, host="cap-2.local.")
            found = await asyncio.wait_for(w.start_scan(), 20)
            asked = resp.asked()
        emit(found=found, srv=[labels for labels, t in asked if t == "SRV"],
             resolved=[d for d in mdns_lines("DEBUG") if "Resolved a new service" in d])
        """)
    assert r["found"] == ["127.0.0.1", 4321]
    assert r["srv"] and all(labels == ["cap.v2", "_velmora-eeg", "_tcp", "local"] for labels in r["srv"])
    assert r["resolved"][0].endswith(
        ": Resolved a new service: \ncap.v2._velmora-eeg._tcp.local.\n host: cap-2.local.\n port: 4321")
