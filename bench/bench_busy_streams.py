"""Hand reads beside busy message streams: recorded cap streams read back flat
out by Python threads (as fast as receive_data takes the bytes), as many
replays as the pool has workers, for pools of 1 and 2, while a simulated hand
is read on its own link (tests/python/busy_replays.py).

Feeds: "status", Wi-Fi status reports, each handed to the message-response
callable; "jumps", EEG frames whose sequence numbers jump, a warning record
each; "quiet", EEG frames that log nothing. Printed per row: the median and
max of BENCH_BUSY_READS reads with the replays' streams started, against the
median of the same reads beside the same feeding with no stream started (the
reference, measured first in the same child process), their ratio, and
whether every read completed without a failure, and what the streams handled.
Each read is bounded by BENCH_BUSY_BOUND seconds, or ten times the reference
median if longer (a timeout is a failed read); a row gives up after two
failures in a row. Goal: every read completes, none fails, and the median
with streams <= 3 x the reference median + 20 ms."""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from busy_replays import FEEDS, run_child  # noqa: E402

READS = int(os.environ.get("BENCH_BUSY_READS", "50"))
BOUND = float(os.environ.get("BENCH_BUSY_BOUND", "10"))
POOLS = (1, 2)


def ms(seconds):
    return f"{seconds * 1e3:8.1f} ms" if seconds is not None else "       - ms"


def main():
    print(f"hand reads beside replays with streams started, {READS} reads each, each bounded by {BOUND:.0f} s")
    met = completed = True
    for workers in POOLS:
        for feed in FEEDS:
            r = run_child(workers, feed, READS, BOUND)
            ref = statistics.median(r["reference"]) if r["reference"] else None
            busy = statistics.median(r["busy"]) if r["busy"] else None
            worst = max(r["busy"]) if r["busy"] else None
            whole = not r["busy_failures"] and len(r["busy"]) == READS and not r["reference_failures"]
            ratio = f"{busy / ref:7.2f}x" if busy is not None and ref else "      -"
            ok = whole and busy <= 3 * ref + 0.020
            print(f"  pool {workers}, {workers} replay(s), {feed:<6}: reference median {ms(ref)}; "
                  f"with streams median {ms(busy)}, max {ms(worst)}, ratio {ratio}; "
                  f"{len(r['busy'])}/{READS} reads done, {len(r['busy_failures'])} failed"
                  f"{' (' + r['busy_failures'][0] + ')' if r['busy_failures'] else ''}; "
                  f"{r['handled']} {FEEDS[feed]}; goal {'met' if ok else 'NOT met'}", flush=True)
            met = met and ok
            completed = completed and whole
    print(f"  goal (every read completes, none fails, median with streams <= 3 x reference + 20 ms): "
          f"{'met' if met else 'NOT met'}")
    # A read that failed or never completed is an error, not a slow figure.
    return 0 if completed else 1


if __name__ == "__main__":
    sys.exit(main())
