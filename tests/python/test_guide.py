"""Every python block of docs/GUIDE.md runs, in a fresh interpreter with a
time limit, against the simulated device its "# needs: <peer>" line names."""
import pathlib
import re

import pytest

from guide_peers import run_block

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "GUIDE.md"
FENCE = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
NEEDS = re.compile(r"# needs: (\S+)")


def blocks():
    """(id, peer, code) of each python block: the id is the section's heading
    and the block's number in it."""
    text = GUIDE.read_text()
    out = []
    for m in FENCE.finditer(text):
        headings = re.findall(r"^## (.+)$", text[:m.start()], re.M)
        section = re.sub(r"\W+", "-", headings[-1] if headings else "top").strip("-").lower()
        n = sum(1 for i, _p, _c in out if i.rsplit("-", 1)[0] == section) + 1
        first = m.group(1).split("\n", 1)[0]
        needs = NEEDS.fullmatch(first)
        out.append((f"{section}-{n}", needs.group(1) if needs else "none", m.group(1)))
    return out


BLOCKS = blocks()


# The sections whose examples say, in their comments, every line they write on
# standard error (a log record or a panic's line a reader would otherwise
# take for a fault of the example).
STDERR_SAID = ("orvex-the-hand-",)


def comments(code):
    """The comments of a block, joined into one line."""
    return " ".join(" ".join(re.findall(r"#\s?(.*)$", code, re.M)).split())


@pytest.mark.parametrize("name, peer, code", [pytest.param(i, p, c, id=i) for i, p, c in BLOCKS])
def test_guide_example_runs(name, peer, code):
    done = run_block(code, peer)
    assert done.returncode == 0, f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"
    if name.startswith(STDERR_SAID):
        unsaid = [line for line in done.stderr.splitlines() if " ".join(line.split()) not in comments(code)]
        assert not unsaid, f"standard error lines its comments do not quote: {unsaid}"


# The same examples against devices that push on what they claim: a cap
# streaming 2,000 blocks a second, whose rows a poll that leaves some behind
# returns out of order, and a kit whose IMU reports carry two samples per axis
# and whose AFE reports two samples per channel.
DEVICES = {"cap": ("2000-blocks-per-second", {"eeg_rate": 2000}),
           "kit": ("two-samples-a-report", {"imu_samples": 2, "afe_samples": 2})}


@pytest.mark.parametrize("peer, device, code", [
    pytest.param(p, DEVICES[p][1], c, id=f"{i}-{DEVICES[p][0]}") for i, p, c in BLOCKS if p in DEVICES])
def test_guide_example_holds_on_a_faster_or_fuller_device(peer, device, code):
    done = run_block(code, peer, **device)
    assert done.returncode == 0, f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"


@pytest.mark.parametrize("code", [pytest.param(c, id=i) for i, p, c in BLOCKS if p == "cap"])
def test_guide_cap_example_ends_with_its_message_when_the_cap_stops_early(code):
    """A cap that sends 40 blocks where the example waits for 250: the example
    gives up within its own bound (run_block's limit is well beyond it) and says why."""
    done = run_block(code, "cap", timeout=60, eeg_blocks=40)
    assert done.returncode == 1 and "only 40 EEG rows in 10 s" in done.stderr, done.stdout + done.stderr


# A call written with parameter names in the prose (`set_eeg_config(fs, gain, signal)`) names them as
# the module does, so that a keyword argument taken from the documents binds.
SPAN = re.compile(r"`([^`]+)`")
CALL = re.compile(r"(\w+)\(((?:[A-Za-z_]\w*(?:=\w+)?)(?:, [A-Za-z_]\w*(?:=\w+)?)*)\)")
NOT_NAMES = {"None", "True", "False"}


def module_callables():
    """Parameter lists of every function, constructor and method the module
    offers, by name: {name: [[params], ...]}."""
    import inspect

    import ra_duvuvi_zaz as rdz

    found = {}

    def add(name, obj):
        try:
            params = [p for p in inspect.signature(obj).parameters if p != "self"]
        except (TypeError, ValueError):  # no signature: nothing to name
            return
        found.setdefault(name, []).append(params)

    for module in [rdz] + [getattr(rdz, child) for child in ("ble", "wendle", "pasko", "orvex")]:
        for name in getattr(module, "__all__", dir(module)):
            obj = getattr(module, name)
            if isinstance(obj, type):
                add(name, obj)
                for method, value in vars(obj).items():
                    if not method.startswith("_") and callable(value):
                        add(method, value)
            elif callable(obj):
                add(name, obj)
    return found


@pytest.mark.parametrize("doc", ["docs/GUIDE.md", "README.md"])
def test_call_forms_use_the_modules_parameter_names(doc):
    callables = module_callables()
    text = re.sub(r"^```.*?^```", "", (GUIDE.parents[1] / doc).read_text(), flags=re.S | re.M)  # prose only
    wrong = []
    for span in SPAN.findall(text):
        for name, args in CALL.findall(" ".join(span.split())):
            names = [a.split("=")[0] for a in args.split(", ")]
            if name in callables and not NOT_NAMES & set(names) and names not in callables[name]:
                wrong.append(f"{name}({args}): the module's are {callables[name]}")
    assert not wrong, "\n".join(wrong)
