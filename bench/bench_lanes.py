"""A quiet device beside a flooding one, both reaching the message-response
callable, which takes about 1 ms a call (tests/python/lane_floods.py): one
parser fed Wi-Fi status reports flat out by a Python thread, the other given
BENCH_LANES_QUIET messages at 30 a second, for pools of 1 and 2.

Printed per pool: the quiet messages delivered (of those sent) and whether in
order, the median and max of their waits (receive_data to the callable's
call), the callable's own median time measured in the same run, and the
ratio of the median wait to it. Goal: every quiet message delivered, in
order, with a median wait <= 3 x the callable's own time (it waits behind at
most one call of the flood)."""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from lane_floods import run_child  # noqa: E402

QUIET = int(os.environ.get("BENCH_LANES_QUIET", "300"))
POOLS = (1, 2)


def main():
    print(f"a quiet device's {QUIET} messages at 30/s beside a flooding device, one callable of ~1 ms")
    met = True
    for workers in POOLS:
        r = run_child(workers, QUIET, settle=5.0, timeout=600)
        got, waits, own = r["quiet_order"], r["quiet_waits"], r["own_median"]
        in_order = got == sorted(got)
        median = statistics.median(waits) if waits else None
        ratio = median / own if median is not None and own else None
        ok = got == list(range(1, QUIET + 1)) and ratio is not None and ratio <= 3
        print(f"  pool {workers}: delivered {len(got)}/{r['quiet_sent']}{'' if in_order else ' (out of order)'}; "
              + (f"median wait {median * 1e3:.2f} ms, max {max(waits) * 1e3:.2f} ms; " if waits else "")
              + (f"callable's own median {own * 1e3:.2f} ms; " if own else "")
              + (f"ratio {ratio:.2f}x; " if ratio is not None else "")
              + f"flood: {r['flood_delivered']} of {r['flood_fed']} delivered; goal {'met' if ok else 'NOT met'}",
              flush=True)
        met = met and ok
    print(f"  goal (every quiet message delivered in order, median wait <= 3 x the callable's own time): "
          f"{'met' if met else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
