"""The logging bridge, observed from fresh interpreters (the bridge and its
per-target cache are process-wide)."""
import importlib.metadata

from probes import probe_path_line
from subproc import run_python as run

VERSION = importlib.metadata.version("ra_duvuvi_zaz")  # the CMake project version


def test_import_logs_exactly_the_version_record():
    out = run("""
        import logging
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append(r)
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(1)
        import ra_duvuvi_zaz
        for r in records:
            print(r.name, r.levelno, repr(r.getMessage()), r.args, r.exc_info, r.pathname, r.lineno > 0)
        """)
    lines = out.strip().splitlines()
    assert lines == [f"ra_duvuvi_zaz.python.py_mod 20 'ra_duvuvi_zaz version: {VERSION}' () None "
                     "src/python/module_init.cpp True"]


def test_records_below_the_cached_level_stay_dropped():
    # With the root at WARNING the first record caches the target at WARNING;
    # making the logger more verbose later does not bring info records back.
    out = run("""
        import logging
        seen = []
        class H(logging.Handler):
            def emit(self, r): seen.append(r.getMessage())
        logging.getLogger().addHandler(H())
        import ra_duvuvi_zaz
        logging.getLogger('ra_duvuvi_zaz').setLevel(logging.DEBUG)
        import importlib, sys
        print(len(seen))
        """)
    assert out.strip() == "0"


def run_probe(code):
    return run(code, prelude=probe_path_line() + "import os, sys, logging\n")


def test_native_threads_log_without_deadlock_and_format_only_what_is_emitted():
    out = run_probe("""
        seen = []
        class H(logging.Handler):
            def emit(self, r): seen.append((r.name, r.levelno, r.getMessage()))
        logging.getLogger().addHandler(H())
        logging.getLogger('rdz.hot').setLevel(logging.DEBUG)
        import _rdz_probe as p, threading
        # A Python thread keeps the interpreter busy while native threads log.
        stop = False
        def spin():
            x = 0
            while not stop: x += 1
        t = threading.Thread(target=spin); t.start()
        formatted = p.log_from_threads(8, 200, 4, 'rdz::hot')     # debug, logger at DEBUG
        stop = True; t.join()
        print(formatted, len(seen), seen[0][0], seen[0][1])
        # Root at WARNING: info records of a new target are dropped, and after the
        # target's first record they are no longer even formatted.
        before = p.log_from_threads(1, 1, 3, 'rdz::quiet')
        after = p.log_from_threads(4, 100, 3, 'rdz::quiet')
        print(after - before, len(seen))
        # Trace never reaches Python, even with a logger at level 1.
        logging.getLogger('rdz.trace').setLevel(1)
        print(p.log_from_threads(1, 10, 5, 'rdz::trace') - after)
        """)
    first, second, third = out.strip().splitlines()
    assert first == "1600 1600 rdz.hot 10"
    assert second == "0 1600"
    assert third == "0"


def test_pending_exception_survives_and_missing_line_is_zero():
    out = run_probe("""
        seen = []
        class H(logging.Handler):
            def emit(self, r): seen.append((r.getMessage(), r.lineno, r.pathname))
        logging.getLogger().addHandler(H())
        import _rdz_probe as p
        try:
            p.log_with_pending_error()
        except KeyError as e:
            print('kept', e)
        p.log_without_line()
        print(seen)
        """)
    lines = out.strip().splitlines()
    assert lines[0] == "kept 'kept'"
    assert "('no line', 0, None)" in lines[1] and "'while an error is pending'" in lines[1]
