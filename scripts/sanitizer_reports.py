"""Reads the reports AddressSanitizer and UndefinedBehaviorSanitizer wrote into
a directory (their `log_path`, one file per process) and fails when one of
them comes from our code: a stack frame in the extension, the test probes or
their generated message code, or no stack at all (a process that ended while
a thread still wrote its report: nothing says it is not ours). Reports with a
stack wholly elsewhere (the interpreter, another library), and the sanitizer's
own failures (a check of its own, memory it could not map), are listed and
counted, not failed on.

    python scripts/sanitizer_reports.py DIR
"""
import collections
import pathlib
import re
import sys

# A stack frame, or the object a frame is in, that is ours.
OURS = re.compile(r"ra_duvuvi_zaz\.cpython|_rdz_probe|librdz_proto_gen|/src/[a-z_]+/[\w/]+\.[ch]pp:\d+")
# The first line of each report in a log file.
START = re.compile(r"^(?:==\d+==ERROR: |ERROR: |AddressSanitizer: CHECK failed|.*: runtime error: )", re.M)
FRAME = re.compile(r"^\s+#\d+ ", re.M)
# The sanitizer failing in itself (a forked child of a thread it no longer
# knows, an address space a test limited), not a report on the program.
OWN_FAILURE = re.compile(r"AddressSanitizer: CHECK failed|^ERROR: Failed to mmap", re.M)
# What a report is, the first of these that matches.
KINDS = [re.compile(p) for p in (r"AddressSanitizer: ([\w-]+)", r"LeakSanitizer: (detected memory leaks)",
                                 r"runtime error: (.*)", r"ERROR: (.*)")]


def reports(directory):
    for path in sorted(pathlib.Path(directory).glob("*")):
        text = path.read_text(errors="replace")
        starts = [m.start() for m in START.finditer(text)] or ([0] if text.strip() else [])
        for begin, end in zip(starts, starts[1:] + [len(text)]):
            yield path.name, text[begin:end]


def kind_of(report):
    found = (m.group(1) for m in (k.search(report) for k in KINDS) if m)
    return next(found, report.strip().splitlines()[0][:80])


def main(directory):
    ours, others = [], collections.Counter()
    for name, report in reports(directory):
        if OURS.search(report) or not (FRAME.search(report) or OWN_FAILURE.search(report)):
            ours.append((name, report))
        else:
            others[kind_of(report)] += 1
    for name, report in ours[:20]:
        print(f"--- {name}\n{report.strip()[:6000]}\n")
    by_kind = collections.Counter(kind_of(r) for _, r in ours)
    print(f"sanitizer reports from our code: {len(ours)}"
          + "".join(f"\n  {n} {k}" for k, n in by_kind.most_common()))
    if others:
        print("outside our code (not failed on): "
              + ", ".join(f"{n} {k}" for k, n in others.most_common()))
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
