"""The process environment is Python's: os.environ writes it with the
interpreter lock held, and the C library's getenv takes no lock. A preloaded
watch (tests/cpp/preload/env_watch.c) keeps the module's reads apart by
whether the reading thread held the lock, while another thread keeps writing."""
import os

from probes import probe_dir
from subproc import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = ["NO_COLOR", "RA_DUVUVI_ZAZ_SYSFS_ROOT", "RA_DUVUVI_ZAZ_WORKER_THREADS", "RDZ_TEST_DFU_SILENCE_MS"]


def test_settings_are_read_only_with_the_interpreter_lock(tmp_path):
    watch = os.path.join(probe_dir(), "rdz_env_watch.so")
    # After what is preloaded already: the sanitizer's runtime must come first.
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), watch) if p)
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(300))
    out = run_python(f"""
    import asyncio, ctypes, os, sys, threading
    sys.path.insert(0, {HERE!r})
    watch = ctypes.CDLL({watch!r})
    watch.rdz_env_read_name.restype = ctypes.c_char_p
    watch.rdz_env_watch(b"ra_duvuvi_zaz.")
    # Imported before the churn: a subprocess started beside it (protoc, at
    # the import) may be handed an environment array that is being freed.
    from hand_fixtures import hand, logs, open_client, orvex, run
    from hand_upgrade_sim import UpgradeKnobs

    stop = threading.Event()
    def churn():
        # Grows and shrinks the environment: setenv moves it to new arrays.
        i = 0
        while not stop.is_set():
            os.environ[f"RDZ_CHURN_{{i % 97}}"] = "x" * (i % 50)
            os.environ.pop(f"RDZ_CHURN_{{(i * 7) % 97}}", None)
            i += 1
    churner = threading.Thread(target=churn, daemon=True)
    churner.start()

    os.environ["RA_DUVUVI_ZAZ_WORKER_THREADS"] = "2"
    os.environ["RDZ_TEST_DFU_SILENCE_MS"] = "300"
    os.environ["RA_DUVUVI_ZAZ_SYSFS_ROOT"] = {str(tmp_path)!r}

    states = []
    async def silent_upgrade(sim):
        client = await open_client(sim)  # the process's first asynchronous call: builds the pool
        await client.start_dfu(1, {str(image)!r}, 0, lambda _, s: states.append(s), lambda *_: None)
        while not states or states[-1] not in (4, 5):
            await asyncio.sleep(0.01)

    with hand("V2Standard") as sim:
        sim.upgrade_knobs = UpgradeKnobs(silent_after=3)
        run(silent_upgrade(sim))
        print("ended", states[-1], logs("ra_duvuvi_zaz.orvex.device_ota", "ERROR")[-1])
    orvex.list_available_ports()
    stop.set()
    churner.join()
    for locked in (1, 0):
        names = {{watch.rdz_env_read_name(locked, i).decode() for i in range(min(watch.rdz_env_reads(locked), 256))}}
        print("locked" if locked else "unlocked", sorted(names))
    """, env={"LD_PRELOAD": preload}, timeout=120)
    lines = out.splitlines()
    assert lines[-1] == "unlocked []", out
    assert lines[-2] == f"locked {SETTINGS}", out
    # The bound read with the lock reached the transfer: a silent hand ended it after 300 ms.
    assert lines[-3] == "ended 5 no reply from device for 300 ms, upgrade aborted", out
