"""wendle.start_scan and wendle.stop_scan against caps announced by a zeroconf
responder, each test in a network namespace of its own (netns.py)."""
import pytest

import ra_duvuvi_zaz
from netns import run_in_netns

CAP = "cap-1._velmora-eeg._tcp.local."


@pytest.mark.parametrize("call, name", [
    (lambda w: w.start_scan(123), "with_sn"),
    (lambda w: w.start_scan(with_sn=b"AB12"), "with_sn"),
])
def test_with_sn_of_another_type_is_refused_before_any_work(call, name):
    with pytest.raises(TypeError, match=name):
        call(ra_duvuvi_zaz.wendle)


def test_first_cap_found_without_a_serial_number():
    [r] = run_in_netns("""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        net_up()
        async def main():
            with Responder() as resp:
                resp.register("cap-1", port=4321, txt=[["model", "W32"], ["sn", "AB12"]])
                found = await asyncio.wait_for(w.start_scan(), 20)
                again = await asyncio.wait_for(w.start_scan(None), 20)
            emit(found=found, again=again, types=[type(found).__name__, type(found[1]).__name__],
                 info=mdns_lines("INFO"), debug=mdns_lines("DEBUG"))
        asyncio.run(main())
        """)
    assert r["found"] == r["again"] == ["127.0.0.1", 4321]
    assert r["types"] == ["tuple", "int"]
    assert r["info"] == ["Starting mdns scan", "Resolved Address: 127.0.0.1"] * 2  # no Model or SN lines
    resolved = [d for d in r["debug"] if "Resolved a new service" in d]
    assert resolved and resolved[0].startswith("At ")
    assert resolved[0].endswith(f": Resolved a new service: \n{CAP}\n host: cap-1.local.\n port: 4321")


# (TXT entries, with_sn, taken): keys in any case, the first entry counts,
# values compared exactly, no "sn" at all is taken, a key without a value or
# with bytes that are not UTF-8 reads as empty text.
SN_CASES = [
    ([["model", "W32"], ["sn", "AB12"]], "AB12", True),
    ([["SN", "AB12"]], "AB12", True),
    ([["Sn", "first"], ["sN", "second"]], "first", True),
    ([["Sn", "first"], ["sN", "second"]], "second", False),
    ([["sn", "AB12"]], "ab12", False),
    ([["model", "W32"]], "whatever", True),
    ([["sn", None]], "", True),
    ([["sn", {"hex": "ff"}]], "", True),
]


@pytest.mark.parametrize("txt, with_sn, taken", SN_CASES)
def test_serial_number_filter(txt, with_sn, taken):
    [r] = run_in_netns(f"""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        net_up()
        async def main():
            with Responder() as resp:
                resp.register("cap-1", port=4321, txt={txt!r})
                task = asyncio.ensure_future(w.start_scan({with_sn!r}))
                await wait_until(lambda: "Resolved Address: 127.0.0.1" in mdns_lines(), what="cap resolved")
                try:
                    found = await asyncio.wait_for(asyncio.shield(task), 2)
                except asyncio.TimeoutError:
                    found = None
                info = mdns_lines("INFO")  # before the responder's goodbyes
                task.cancel()
            emit(found=found, info=info)
        asyncio.run(main())
        """)
    assert r["found"] == (["127.0.0.1", 4321] if taken else None)
    info = r["info"]
    model = [m for m in info if m.startswith("Model: ")]
    assert model == (["Model: W32"] if any(k.lower() == "model" for k, _ in txt) else [])
    sn = [m for m in info if m.startswith("SN: ")]
    has_sn = any(k.lower() == "sn" for k, _ in txt)
    assert len(sn) == (1 if has_sn else 0)


def test_passed_over_caps_keep_the_scan_waiting_until_one_matches():
    # A cap without addresses is skipped with its warn line even though its
    # serial number matches; a case-different serial is passed over; the scan
    # takes the next cap that matches. Three addresses: IPv4 first, the
    # result is the first one logged.
    [r] = run_in_netns("""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        net_up()
        async def main():
            with Responder() as resp:
                resp.register("bare", port=1, txt=[["sn", "S1"]], addresses=[])
                resp.register("upper", port=2, txt=[["sn", "s1"]])
                task = asyncio.ensure_future(w.start_scan("S1"))
                await wait_until(lambda: any(m.startswith("No address found") for m in mdns_lines()),
                                 what="the warn line")
                await wait_until(lambda: "SN: s1" in mdns_lines(), what="the other cap passed over")
                await asyncio.sleep(0.5)
                waiting = not task.done()
                resp.register("good", port=3, txt=[["sn", "S1"]], addresses=["::1", "127.0.0.3", "127.0.0.1"])
                found = await asyncio.wait_for(task, 20)
            emit(waiting=waiting, found=found, warn=mdns_lines("WARNING"), info=mdns_lines("INFO"))
        asyncio.run(main())
        """)
    assert r["waiting"]
    assert r["warn"] == ["No address found for service: bare._velmora-eeg._tcp.local."]
    addresses = [m[len("Resolved Address: "):] for m in r["info"] if m.startswith("Resolved Address: ")]
    assert addresses[0] == "127.0.0.1"  # the case-different cap
    last = addresses[1:]
    assert sorted(last[:2]) == ["127.0.0.1", "127.0.0.3"] and last[2] == "::1"
    assert r["found"] == [last[0], 3]


def test_stop_scan_first_then_again_then_a_scan_finds_the_cap():
    [r] = run_in_netns("""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        net_up()
        async def main():
            first = await asyncio.wait_for(w.stop_scan(), 20)
            warn_after_first = mdns_lines("WARNING")
            second = await asyncio.wait_for(w.stop_scan(), 20)
            threads_after_stop = mdns_threads()
            with Responder() as resp:
                resp.register("cap-1", port=4321)
                found = await asyncio.wait_for(w.start_scan(), 20)
            threads_while_browsing = mdns_threads()
            await asyncio.wait_for(w.stop_scan(), 20)
            emit(first=first, second=second, warn_after_first=warn_after_first, found=found,
                 warn=mdns_lines("WARNING"), info=mdns_lines("INFO"),
                 threads=[threads_after_stop, threads_while_browsing, mdns_threads()])
        asyncio.run(main())
        """)
    assert r["first"] is None and r["second"] is None
    assert r["warn_after_first"] == []
    assert r["warn"] == ["Failed to stop browsing: The mDNS daemon is shut down",
                         "Failed to shutdown mdns: The mDNS daemon is shut down"]
    assert r["info"][:2] == ["Stopping mdns scan", "Stopping mdns scan"]
    assert r["found"] == ["127.0.0.1", 4321]
    assert r["threads"] == [0, 1, 0]  # the browser's thread ends with stop_scan


def test_stop_scan_ends_a_waiting_scan_and_the_next_scan_works():
    [r] = run_in_netns("""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        net_up()
        async def main():
            with Responder() as resp:
                resp.register("cap-1", port=4321, txt=[["sn", "other"]])
                task = asyncio.ensure_future(w.start_scan("nobody"))
                await wait_until(lambda: "SN: other" in mdns_lines(), what="the cap passed over")
                stopped = await asyncio.wait_for(w.stop_scan(), 10)
                try:
                    await asyncio.wait_for(task, 10)
                    error = None
                except RuntimeError as e:
                    error = str(e)
                found = await asyncio.wait_for(w.start_scan(), 20)
                # Scans called just before a stop are ended by it, whichever task runs first.
                burst = [asyncio.ensure_future(w.start_scan("nobody")) for _ in range(20)]
                await asyncio.wait_for(w.stop_scan(), 10)
                ended = await asyncio.wait_for(asyncio.gather(*burst, return_exceptions=True), 10)
            emit(stopped=stopped, error=error, found=found, info=mdns_lines("INFO"),
                 ended=sorted({str(e) for e in ended}))
        asyncio.run(main())
        """)
    assert r["stopped"] is None
    assert r["error"] == "Failed to scan for mDNS service: No service found"
    assert "SearchStopped" in r["info"]
    assert r["found"] == ["127.0.0.1", 4321]
    assert r["ended"] == ["Failed to scan for mDNS service: No service found"]


def test_cancelled_scan_leaves_nothing_behind_and_two_scans_at_once_both_resolve():
    [r] = run_in_netns("""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        net_up()
        async def main():
            with Responder() as resp:
                resp.register("cap-1", port=4321, txt=[["sn", "AB12"]])
                try:
                    await asyncio.wait_for(w.start_scan("nobody"), 2.5)
                    cancelled = False
                except asyncio.TimeoutError:
                    cancelled = True
                after = await asyncio.wait_for(w.start_scan(), 20)
                both = await asyncio.wait_for(asyncio.gather(w.start_scan(), w.start_scan("AB12")), 20)
                pending = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            emit(cancelled=cancelled, after=after, both=both, pending=len(pending))
        asyncio.run(main())
        """)
    assert r["cancelled"]
    assert r["after"] == ["127.0.0.1", 4321]
    assert r["both"] == [["127.0.0.1", 4321]] * 2
    assert r["pending"] == 0


def test_failed_browser_creation_is_a_panic_and_the_next_call_tries_again():
    # Loopback still down: the multicast group cannot be joined.
    [r] = run_in_netns("""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        async def main():
            try:
                await asyncio.wait_for(w.start_scan(), 20)
                first = None
            except Exception as e:
                first = [type(e).__name__, str(e), isinstance(e, RuntimeError)]
            net_up()
            with Responder() as resp:
                resp.register("cap-1", port=4321)
                found = await asyncio.wait_for(w.start_scan(), 20)
            emit(first=first, found=found)
        asyncio.run(main())
        """)
    name, text, is_runtime_error = r["first"]
    assert name == "AsyncPanic" and not is_runtime_error
    assert text.startswith("native task panicked: Failed to join multicast group 224.0.0.251: ")
    assert r["found"] == ["127.0.0.1", 4321]


def test_port_5353_held_exclusively_falls_back_to_one_shot_queries():
    [r] = run_in_netns("""
        import asyncio, ra_duvuvi_zaz
        w = ra_duvuvi_zaz.wendle
        net_up()
        async def main():
            with Responder("--share-as-other-user") as resp:
                resp.register("cap-1", port=4321, txt=[["sn", "AB12"]])
                found = await asyncio.wait_for(w.start_scan("AB12"), 20)
            emit(found=found, debug=mdns_lines("DEBUG"))
        asyncio.run(main())
        """)
    assert r["found"] == ["127.0.0.1", 4321]
    assert any(d.startswith("Port 5353 is taken: one-shot queries from port ") for d in r["debug"])
