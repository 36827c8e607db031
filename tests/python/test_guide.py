"""Every python block of docs/GUIDE.md runs, in a fresh interpreter with a
time limit, against the simulated device its "# needs: <peer>" line names."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from guide_peers import own_sims, run_block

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


# The reconnect program of "Trying it without hardware", and what the guide says of it.
RECONNECT = next(c for _i, p, c in BLOCKS if p == "sim" and "async def until_closed" in c)
SWITCH_OFF = "        await sim.stop()  # the cap goes away: it closes the connection\n"
# A looping impedance check at 1,000 Hz, as the simulator table runs one, added before the cap goes.
LOOPING_CHECK = """        fs = 1000
        sim.leadoff_pattern = lambda i, c: cap_sim.leadoff_sine(i, c, fs)
        sim.leadoff_blocks, sim.leadoff_rate = fs + 2, fs
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, float(fs))
        rdz.set_imp_data_callback(lambda chip, kohm: None)
        await cap.start_leadoff_check(True, wendle.LeadOffFreq.Ac31p2hz, wendle.LeadOffCurrent.Cur6nA)
"""


@pytest.mark.alone
def test_the_reconnect_program_survives_a_command_that_meets_the_dead_connection():
    """A client that reads late (a test hold: after the check's start it reads
    nothing for 0.2 s, as on a busy machine) while the cap goes: its commands
    are written, then fail "Broken pipe" until "No active connection" comes;
    the program says so and goes on."""
    assert RECONNECT.count(SWITCH_OFF) == 1
    code = RECONNECT.replace("import json\n", "import json\n\nimport cap_sim\n", 1).replace(
        SWITCH_OFF, LOOPING_CHECK + SWITCH_OFF)
    with own_sims() as run:
        env = dict(os.environ, **run.env, RDZ_TEST_MARKED_READ_HOLD_MS="200")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120,
                              cwd=run.cwd)
    assert done.returncode == 0, done.stdout + done.stderr
    going = [line for line in done.stdout.splitlines() if line.startswith("going: ")]
    assert "going: Failed to send command to TCP server: Broken pipe" in going, done.stdout
    assert set(going) <= {"going: Failed to send command to TCP server: Broken pipe",
                          "going: Failed to send command to TCP server: Connection reset by peer"}, going
    assert "back: " in done.stdout


def test_the_reconnect_program_writes_the_records_the_guide_names():
    """"Connection closed by peer." when the cap goes, and maybe once more as
    the `async with` ends: the program does not wait for the client to read it."""
    done = run_block(RECONNECT, "sim")
    assert done.returncode == 0, done.stdout + done.stderr
    records = done.stderr.splitlines()
    assert records in (["Connection closed by peer."], ["Connection closed by peer."] * 2), done.stderr
    assert done.stdout.count("not yet: Failed to connect to TCP server: Connection refused") >= 1


def test_a_command_to_a_cap_that_has_gone_fails_with_one_of_the_three_texts():
    """Commands in flight while the cap goes, and after: each is written (its
    request id) or fails with one of the texts the guide names."""
    code = """
import asyncio
import ra_duvuvi_zaz as rdz
from cap_sim import CapSim
from ra_duvuvi_zaz import wendle

async def main():
    async with CapSim() as sim:
        cap = wendle.WendleClient("127.0.0.1", sim.port)
        await cap.start_data_stream(rdz.MessageParser("cap-1", rdz.MsgType.Wendle))
        await sim.connected.wait()  # the cap has taken the connection
        flying = [asyncio.ensure_future(cap.get_device_info()) for _ in range(20)]
        await sim.stop()
        later = []
        for _ in range(20):
            later.append(asyncio.ensure_future(cap.get_device_info()))
            await asyncio.sleep(0.01)
        for r in await asyncio.gather(*flying, *later, return_exceptions=True):
            print("written" if isinstance(r, int) else str(r))

asyncio.run(main())
"""
    done = run_block(code, "sim")
    assert done.returncode == 0, done.stdout + done.stderr
    texts = set(done.stdout.splitlines())
    failed = {"Failed to send command to TCP server: " + t
              for t in ("No active connection", "Broken pipe", "Connection reset by peer")}
    assert texts <= failed | {"written"}, texts
    assert "Failed to send command to TCP server: No active connection" in texts


@pytest.mark.alone
def test_the_simulator_tables_cap_at_each_rate():
    """The table's settings for a cap at fs: a check's first result reads
    channel 1 as the guide's 250 Hz figure does (735.2 kOhm) within 1 %, and a
    chip's stream of fewer than fs blocks gives no result."""
    code = """
import asyncio, sys
import cap_sim
import ra_duvuvi_zaz as rdz
from ra_duvuvi_zaz import wendle

async def first_result(fs, blocks):
    loop = asyncio.get_running_loop()
    results = asyncio.Queue()
    async with cap_sim.CapSim() as sim:
        sim.eeg_stream_rate = fs
        sim.leadoff_pattern = lambda i, c: cap_sim.leadoff_sine(i, c, fs)
        sim.leadoff_blocks = blocks
        sim.leadoff_rate = fs
        rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, float(fs))
        rdz.set_imp_data_callback(lambda chip, kohm: loop.call_soon_threadsafe(results.put_nowait, kohm))
        cap = wendle.WendleClient("127.0.0.1", sim.port)
        await cap.start_data_stream(rdz.MessageParser("cap-1", rdz.MsgType.Wendle))
        await cap.start_leadoff_check(False, wendle.LeadOffFreq.Ac31p2hz, wendle.LeadOffCurrent.Cur6nA)
        if blocks >= fs:
            result = (await asyncio.wait_for(results.get(), 30))[0]
        else:  # every block sent, and time to handle them: no result
            while sim.frames_sent < -(-blocks // 4):  # four blocks to a message
                await asyncio.sleep(0.05)
            await asyncio.sleep(2)
            result = None if results.empty() else results.get_nowait()[0]
        await cap.stop_leadoff_check()
        return result

async def main():
    fs = int(sys.argv[1])
    print(await first_result(fs, fs + 2), await first_result(fs, fs - 1))

asyncio.run(main())
"""
    for fs in (250, 500, 1000, 2000):
        with own_sims() as run:
            env = dict(os.environ, **run.env)
            done = subprocess.run([sys.executable, "-c", code, str(fs)], capture_output=True, text=True, env=env,
                                  timeout=120, cwd=run.cwd)
        assert done.returncode == 0, done.stdout + done.stderr
        kohm, none = done.stdout.split()
        assert abs(float(kohm) - 735.2) < 7.352 and none == "None", (fs, done.stdout)
