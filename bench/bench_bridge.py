"""Per-call cost of awaiting a no-op native operation through the asyncio
bridge, against `await asyncio.sleep(0)` and a no-op `loop.run_in_executor`,
sequentially and in a gather of 10,000, all measured in this run.

The no-op operation comes from the test-only probe extension: set
RDZ_PROBE_DIR to its directory (default: this interpreter's wheel tree,
build/<wheel tag>/wheel/tests/cpp, as the Makefile names it)."""
import asyncio
import sys
import time

from probe import load_probe

SEQUENTIAL = 20_000
GATHER = 10_000
ROUNDS = 5


def noop():
    return None


async def sequential(make, n):
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - start) / n


async def gathered(make, n):
    start = time.perf_counter()
    await asyncio.gather(*[make() for _ in range(n)])
    return (time.perf_counter() - start) / n


async def measure(probe):
    loop = asyncio.get_running_loop()
    forms = {
        "native": probe.op_noop,
        "sleep(0)": lambda: asyncio.sleep(0),
        "executor": lambda: loop.run_in_executor(None, noop),
    }
    # Warm up the pools and the caches.
    for make in forms.values():
        await gathered(make, 1_000)
    best = {}
    for _ in range(ROUNDS):
        for name, make in forms.items():
            for kind, fn, n in (("sequential", sequential, SEQUENTIAL), ("gather", gathered, GATHER)):
                t = await fn(make, n)
                key = (kind, name)
                best[key] = min(best.get(key, t), t)
    return best


def main():
    probe = load_probe()
    if probe is None:
        print("bench_bridge: skipped (the probe extension _rdz_probe is not built; set RDZ_PROBE_DIR)")
        return 0
    best = asyncio.run(measure(probe))
    print(f"bridge: per-call cost, best of {ROUNDS} rounds, workers={probe.worker_threads()}")
    ok = True
    for kind, n in (("sequential", SEQUENTIAL), ("gather", GATHER)):
        native, sleep0, executor = (best[(kind, k)] for k in ("native", "sleep(0)", "executor"))
        print(f"  {kind:<10} ({n} calls): native {native * 1e6:7.2f} us   sleep(0) {sleep0 * 1e6:7.2f} us"
              f"   run_in_executor {executor * 1e6:7.2f} us")
        print(f"  {kind:<10} ratio native/executor {native / executor:5.2f}   native/sleep(0) {native / sleep0:5.2f}")
        ok = ok and native < executor
    print(f"  goal (native cheaper than the executor round trip in both forms): {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
