#!/usr/bin/env python3
"""Writes docs/HAND_METHODS.md, the reference of every method of the hand
client (orvex.PyModbusClient), from the one table that declares them:
src/python/orvex/modbus_client_methods.cpp.

usage: gen_hand_reference.py [OUT.md]      (default: docs/HAND_METHODS.md)

Each row of that table gives a method's name, its parameter names, its
operation, its failure text and its gate. The rest is read where the C++ holds
it: argument and result types from the operation's declaration (src/orvex),
their Python form from the module's conversions (the orvex enums in
src/python/enum_tables.json, the record classes of src/python/orvex/values.hpp);
the firmware types of a gate from check_gate (src/orvex/ops/frame.cpp) and the
Config predicates (src/orvex/config.cpp); what an operation's body adds (an
assertion, a fallback off some firmware types, a broken-invariant text, an
enum read from the hand, which refuses a code no member has: the readers of
src/orvex/enums.hpp); a row's fixed-text check; and the values an operation
refuses, in the module's words (refusals(): which ones it refuses is read from
the C++, an example of each is chosen there). Units and what a result holds
are the facts the C++ does not hold: GLOSSARY, keyed by parameter name, and
RESULTS, keyed by method, hold them once.
"""
import functools
import json
import re
import sys
import textwrap

from doc_page import ROOT, braced, drawn, read, split_args, write_page

TABLE = "src/python/orvex/modbus_client_methods.cpp"
OUT = "docs/HAND_METHODS.md"

# What each parameter means, with its unit. Every parameter a row names has an
# entry: a new name fails the generator until it is described here.
GLOSSARY = {
    "slave_id": "the hand's Modbus slave id on the line",
    "action_id": "which action sequence",
    "sequences": "the sequence's rows, at most 65535, each of exactly 20 register values: the step's index, its "
                 "duration, six positions, six speeds and six strengths, each six thumb first (the fields of "
                 "`orvex.ActionSequenceItem`, in its order); a speed or strength below 0 goes as its 16-bit two's "
                 "complement (65535 for -1), as `get_action_sequence` reads it",
    "baudrate": "the line rate the hand switches to",
    "new_id": "the slave id the hand answers to from now on",
    "force_level": "the grip force level",
    "level": "the force level whose six-register block is meant",
    "enabled": "on (`True`) or off",
    "turbo_config": "`orvex.TurboConfig(interval, duration)`, register values as the hand takes them",
    "led_info": "`orvex.LedInfo(color, mode)`",
    "finger_id": "the finger",
    "position": "a finger position in the hand's unit: raw on V1; on V2 the unit mode's "
                "(`get_finger_unit_mode`)",
    "positions": "six finger positions, thumb first: `set_finger_positions` takes percent (0 to 100) "
                 "on V2 and raw positions on V1; the paired setters take the hand's unit",
    "milliseconds": "the move's duration, in milliseconds",
    "durations": "six durations, thumb first: milliseconds per move (`set_finger_positions_and_durations`); "
                 "stall durations as the hand takes them (`factory_set_stall_durations`)",
    "speed": "a finger speed, in the hand's unit",
    "speeds": "six finger speeds, thumb first, in the hand's unit",
    "current": "a finger current, in the hand's unit",
    "currents": "six finger currents, thumb first, in the hand's unit",
    "lock_current": "the thumb aux lock current, in the hand's unit",
    "pwm": "a finger PWM value, as the hand takes it",
    "pwms": "six finger PWM values, thumb first, as the hand takes them",
    "mode": "the unit mode of the other finger values",
    "bits": "one bit per touch sensor: bit 0 the thumb's, bit 1 the index's, bit 2 the middle's, bit 3 the ring's, "
            "bit 4 the pinky's (31: all five); bits 5 to 7 are not read. `touch_sensor_setup` writes all five enable "
            "registers, so a sensor whose bit is 0 goes off; `get_touch_sensor_enabled` gives the mask back in the "
            "reverse order ([Results](#results))",
    "key": "the factory key text, at most 20 UTF-8 bytes",
    "sn": "the serial number text, at most 20 UTF-8 bytes",
    "sku_type": "the hand's model and side",
    "dfu_file_path": "the firmware image file (a regular file)",
    "wait_secs": "seconds to wait after the switch for the hand to restart into upgrade mode "
                 "(V1 only; 0 waits not at all)",
    "dfu_state_cb": "called as `(slave_id, state)`, `state` an int equal to an `orvex.DfuState` member",
    "dfu_progress_cb": "called as `(slave_id, fraction)`, a fraction from 0 to 1",
}

# What a result holds, where its type does not say it all.
RESULTS = {
    "get_touch_sensor_enabled": "the five enable registers as a mask in the reverse of `bits`' order: bit 4 the "
                                "thumb's, bit 3 the index's, bit 2 the middle's, bit 1 the ring's, bit 0 the pinky's "
                                "(0 to 31). After `touch_sensor_setup(slave_id, 0b00101)` (the thumb and the middle) "
                                "it gives 20 (0b10100); with all five on, 31",
    "get_touch_sensor_status": "five records, the thumb's, the index's, the middle's, the ring's and the pinky's; "
                               "where each field is read from, and which ones the thumb and the pinky lack: "
                               "[`orvex.TouchSensorStatus`](REFERENCE.md#orvex-touchsensorstatus)",
    "get_touch_sensor_raw_data": "7, 11, 11, 11 and 7 values of 24 bits, thumb to pinky; where each finger's values "
                                 "are read from: [`orvex.TouchRawData`](REFERENCE.md#orvex-touchrawdata)",
    "get_action_sequence": "the stored rows, each read from 20 registers in the layout `transfer_action_sequence` "
                           "writes (`sequences` in [Arguments](#arguments)); as many as the low byte of the hand's "
                           "row count says, so at most 255",
}

# The Python form of each native type the binder converts (python/binder.hpp).
SCALARS = {
    "bool": ("bool", None),
    "std::uint8_t": ("int", "0 to 255"),
    "std::uint16_t": ("int", "0 to 65535"),
    "std::int16_t": ("int", "-32768 to 32767"),
    "std::uint64_t": ("int", "0 or more"),
    "std::string": ("str", None),
    "SharedCallback": ("callable", None),
}


def fail(text):
    sys.exit(f"gen_hand_reference: {text}")


def unquote(field):
    return field[1:-1] if field.startswith('"') else None


# --- the table ----------------------------------------------------------------

def rows():
    """The rows in method-table order: dicts of name, params, op, failure,
    gate, check (the function or None), setting (bool)."""
    src = read(TABLE)
    found = {}
    for var, body in re.findall(r"^constexpr Row (\w+)\{(.*)\};$", src, re.M):
        f = split_args(body)
        if len(f) < 5 or not f[4].startswith("Gate::"):
            fail(f"row {var}: cannot read {body!r}")
        check = f[5].lstrip("&") if len(f) > 5 and f[5] != "nullptr" else None
        found[var] = {"name": unquote(f[0]), "params": [p.strip() for p in unquote(f[1]).split(",")],
                      "op": f[2].lstrip("&"), "failure": unquote(f[3]), "gate": f[4].split("::")[1],
                      "check": check, "setting": len(f) > 7 and f[7] != "nullptr"}
    table = re.search(r"modbus_client_methods\(\) \{(.*?)\n\}", src, re.S)
    order = re.findall(r"def<(\w+)>\(\)", table.group(1) if table else "")
    if sorted(order) != sorted(found) or len(set(order)) != len(order):
        fail("the rows and the method table list different methods")
    return [found[v] for v in order]


# --- types --------------------------------------------------------------------

def orvex_enums():
    tables = json.loads(read("src/python/enum_tables.json"))["enums"]
    return {e["name"]: e for e in tables if e["module"] == "orvex"}


def record_classes():
    return set(re.findall(r"^RDZ_RECORD_CLASS\((\w+)\)", read("src/python/orvex/values.hpp"), re.M))


def aliases():
    out = {}
    for path in sorted((ROOT / "src/orvex").rglob("*.hpp")):
        for name, target in re.findall(r"^using (\w+) = ([^;]+);", path.read_text(encoding="utf-8"), re.M):
            out[name] = target.strip()
    return out


class Types:
    def __init__(self):
        self.enums, self.records, self.aliases = orvex_enums(), record_classes(), aliases()

    def py(self, cpp):
        """(Python type, range or None) of a native type."""
        cpp = cpp.strip()
        if cpp in SCALARS:
            return SCALARS[cpp]
        if cpp in self.aliases:
            return self.py(self.aliases[cpp])
        if cpp.split("::")[-1] in self.enums or cpp.split("::")[-1] in self.records:
            return f"orvex.{cpp.split('::')[-1]}", None
        inner = re.fullmatch(r"std::vector<(.+)>", cpp)
        if inner:
            t, rng = self.py(inner.group(1))
            return f"list[{t}]", rng and ("each " + rng if not rng.startswith("each ") else rng)
        fail(f"no Python form for the native type {cpp!r}: add it to SCALARS")

    def text(self, cpp):
        if cpp == "void":
            return "`()`"
        t, rng = self.py(cpp)
        return f"`{t}`" + (f" ({rng})" if rng else "")


# --- operations ---------------------------------------------------------------

def declaration(op):
    """(result type, [parameter types]) of an operation, from its one
    declaration in the headers of src/orvex; the link and the slave dropped."""
    name = op.split("::")[-1]
    pattern = re.compile(r"asio::awaitable<([^;\n]+?)>\s+" + name + r"\(([^;]*?)\);", re.S)
    found = [m for p in sorted((ROOT / "src/orvex").rglob("*.hpp"))
             for m in pattern.finditer(p.read_text(encoding="utf-8"))]
    if len(found) != 1:
        fail(f"{op}: {len(found)} declarations found, one wanted")
    result, params = found[0].group(1), split_args(" ".join(found[0].group(2).split()))
    types = [re.sub(r"\s*[&*]?\s*\w+$", "", p).strip() for p in params]
    return result, types[2:]


def arg_names(op):
    """The names of an operation's parameters after the link and the slave."""
    name = op.split("::")[-1]
    m = re.search(r"asio::awaitable<[^;\n]+?>\s+" + name + r"\(([^;]*?)\);",
                  "\n".join(p.read_text(encoding="utf-8") for p in sorted((ROOT / "src/orvex").rglob("*.hpp"))), re.S)
    return [re.search(r"(\w+)$", a).group(1) for a in split_args(" ".join(m.group(1).split()))][2:]


def definition(op):
    """The body of an operation's definition in src/orvex (*.cpp), and the
    text of its file."""
    name = op.split("::")[-1]
    pattern = re.compile(r"^asio::awaitable<[^;\n]+?>\s+" + name + r"\([^;{]*?\)\s*\{", re.S | re.M)
    for path in sorted((ROOT / "src/orvex").rglob("*.cpp")):
        text = path.read_text(encoding="utf-8")
        m = pattern.search(text)
        if m:
            return braced(text, m.end()), text
    fail(f"{op}: no definition found")


def with_helpers(op, body, text):
    """The operation's body and those of the functions of its own file that it
    calls, directly or through another of them."""
    defined = {m.group(1): braced(text, m.end())
               for m in re.finditer(r"^[A-Za-z][\w:<>, ]*?\b(\w+)\(([^;{]*?)\)\s*\{", text, re.S | re.M)}
    seen, queue, out = {op.split("::")[-1]}, [body], []
    while queue:
        cur = queue.pop()
        out.append(cur)
        for name in re.findall(r"\b(\w+)\(", cur):
            if name in defined and name not in seen:
                seen.add(name)
                queue.append(defined[name])
    return "\n".join(out)


# --- firmware types -------------------------------------------------------------

class Firmware:
    def __init__(self, enums):
        self.enums, self.readers = enums, enum_readers()
        self.all = [m for m, _ in enums["OrvexFirmwareType"]["members"]]
        config = read("src/orvex/config.cpp")
        self.preds = {}
        for name, body in re.findall(r"bool Config::(\w+)\(\) \{(.*?)\}", config, re.S):
            named = re.findall(r"OrvexFirmwareType::(\w+)", body)
            self.preds[name] = [t for t in self.all if (t in named) != ("!=" in body)]
        self.asserts = {}
        for name, pred, text in re.findall(
                r"void Config::(\w+)\(\) \{\s*if \(!(\w+)\(\)\) throw Panic\(\"([^\"]*)\"\);", config):
            self.asserts[name] = (self.preds[pred], text)
        self.gates = {"Own": (self.all, None)}
        frame = read("src/orvex/ops/frame.cpp")
        for gate, fn in re.findall(r"case Gate::(\w+):\s*Config::(\w+)\(\);", frame):
            self.gates[gate] = self.asserts[fn]

    def of(self, row, body):
        """(types served, [(types, what happens there)]) of a row: the gate's
        types, less those an assertion in the body refuses and those an early
        return with a warning sends back without a request; then the body's
        broken-invariant checks and enum reads, on the types that reach them."""
        served, panics = self.gates[row["gate"]]
        served, elsewhere = list(served), []
        if panics:
            elsewhere.append(([t for t in self.all if t not in served], f"`AsyncPanic` \"{panics}\""))
        for fn in re.findall(r"Config::(assert_\w+)\(\)", body):
            types, text = self.asserts[fn]
            lost = [t for t in served if t not in types]
            if lost:
                elsewhere.append((lost, f"`AsyncPanic` \"{text}\""))
                served = [t for t in served if t in types]
        reach, guards_end = list(served), []
        for m in re.finditer(r"if \((!?)(\w+)\(\)\) \{", body):
            block = braced(body, m.end())
            if "co_return" not in block:
                continue
            taken = [t for t in reach if (t in self.preds[m.group(2)]) != (m.group(1) == "!")]
            warn = re.search(r"RDZ_WARN\(kApiTarget,\s*\"([^\"]*)\"\);", block)
            if warn and "co_await" not in block and taken:
                elsewhere.append((taken, f"no request; a WARNING record \"{warn.group(1)}\""))
                served = [t for t in served if t not in taken]
            reach = [t for t in reach if t not in taken]
            guards_end.append(m.end() + len(block))
        for m in re.finditer(r"if \(([^{;]*?)\) throw Panic\(\"([^\"]*)\"\);", body):
            on = reach if any(end < m.start() for end in guards_end) else served
            elsewhere.append((on, f"`AsyncPanic` \"{m.group(2)}\" when {condition(m.group(1))}"))
        refusal, names = self.readers
        for m in re.finditer(r"\b(?:" + "|".join(names) + r")<(\w+)>\(", body):
            on = reach if any(end < m.start() for end in guards_end) else served
            enum = m.group(1)
            if enum not in self.enums:
                fail(f"{row['name']} reads {enum}, which is no orvex enum of src/python/enum_tables.json")
            codes = codes_text([v for _, v in self.enums[enum]["members"]])
            elsewhere.append((on, f"`AsyncPanic` \"{refusal}{enum}\" when the hand's `{enum}` code is not {codes}"))
        return served, elsewhere


def enum_readers():
    """(the text, less the enum's name, and the names) of the functions of
    src/orvex/enums.hpp that turn a code read from the hand into a member:
    the one that refuses a code no member has, and those that call it."""
    rel = "src/orvex/enums.hpp"
    src = read(rel)
    refusal = drawn(rel, r'throw rdz::Panic\("([^"]*)" \+ std::string\(EnumTraits<E>::name\)\)')
    bodies = {m.group(1): braced(src, m.end()) for m in re.finditer(r"^E (\w+)\([^)]*\) \{", src, re.M)}
    names = {n for n, b in bodies.items() if refusal in b}
    while True:
        more = {n for n, b in bodies.items() if any(f"{r}<E>(" in b for r in names)} - names
        if not more:
            break
        names |= more
    if not names:
        fail(f"{rel}: no function refuses a code no member has")
    return refusal, sorted(names)


def codes_text(values):
    """An enum's codes in words: "1 to 4", "0 or 1", "1, 3 or 5"."""
    values = sorted(values)
    if len(values) > 2 and values == list(range(values[0], values[-1] + 1)):
        return f"{values[0]} to {values[-1]}"
    return ", ".join(map(str, values[:-1])) + f" or {values[-1]}" if len(values) > 1 else str(values[0])


def constants():
    out = {}
    for path in sorted((ROOT / "src/orvex/ops").glob("*.hpp")):
        out.update(re.findall(r"inline constexpr std::size_t (\w+) = (\d+);", path.read_text(encoding="utf-8")))
    return out


def condition(cpp):
    """A body's check in words: "`positions` does not hold 6 values"."""
    m = re.fullmatch(r"(\w+)\.size\(\) != (\w+)", cpp.strip())
    if m and m.group(2) in constants():
        return f"`{m.group(1)}` does not hold {constants()[m.group(2)]} values"
    return f"`{cpp.strip()}`"


# --- values refused ----------------------------------------------------------------
# A value that would spill into another register or field, or that cannot
# work, is refused when the operation runs: one passed to it before any
# request, one the hand holds once read. The awaitable fails with RuntimeError,
# the method's failure text and the cause.
# The causes are the module's own formats, drawn from src/orvex and filled in
# for one example each. An operation that refuses a value (it calls a refusing
# helper, or its body throws on a condition of one of its parameters) and has
# no entry in refusals() fails the generator, and so does an entry of one that
# refuses nothing. tests/python/test_hand_reference.py makes every example on
# the page fail as it says against the simulated hand.

COMMON = "src/orvex/ops/common.cpp"


def fill(fmt, *values):
    """A format of plain {} fields, filled."""
    parts = fmt.split("{}")
    if len(parts) != len(values) + 1:
        fail(f"{fmt!r} takes {len(parts) - 1} values, not {len(values)}")
    return "".join(p + str(v) for p, v in zip(parts, values)) + parts[-1]


def function_body(rel, function):
    text = read(rel)
    m = re.search(r"^[A-Za-z][\w:<>,*& ]*?\b" + function + r"\([^;{]*?\)\s*\{", text, re.S | re.M)
    if not m:
        fail(f"{rel}: no definition of {function}")
    return braced(text, m.end())


def thrown(rel, function, after=""):
    """The format of the one Error that `function` of the file `rel` throws
    (after the text `after`, a regex, when it throws several)."""
    literal = r'throw Error\(\s*(?:fmt::format\(\s*)?"((?:[^"\\]|\\.)*)"'
    found = re.findall(after + literal, function_body(rel, function))
    if len(found) != 1:
        fail(f"{rel}: {function} throws {len(found)} errors after {after!r}, one wanted")
    return found[0]


def widths():
    """finger_field's widths: C++ type -> (its name, lowest, highest)."""
    src = function_body(COMMON, "width_name")
    name = {t: re.search(cond + r'\) return "([^"]*)"', src).group(1)
            for t, cond in (("bool", r"is_same_v<T, bool>"), ("std::int8_t", r"is_signed_v<T>"))}
    name["std::uint8_t"] = re.search(r'else return "([^"]*)"', src).group(1)
    return {"bool": (name["bool"], 0, 1), "std::int8_t": (name["std::int8_t"], -128, 127),
            "std::uint8_t": (name["std::uint8_t"], 0, 255)}


def fits(field, value, finger, width):
    """finger_field's refusal of `value` as `finger`'s `field`."""
    name, lo, hi = widths()[width]
    if lo <= value <= hi:
        fail(f"{value} fits {name}: no refusal")
    return fill(thrown(COMMON, "finger_field"), field, value, finger, name, lo, hi)


def block(what, count):
    """check_block_length's refusal of `count` values."""
    return fill(thrown(COMMON, "check_block_length"), what, count, constants()["kFingers"])


def rows_limit():
    """The most rows transfer_action_sequence takes, and its refusal of one more."""
    rel = "src/orvex/ops/action_sequence.cpp"
    width = re.search(r"rows\.size\(\) > std::numeric_limits<std::uint(\d+)_t>::max\(\)", read(rel))
    most = 2 ** int(width.group(1)) - 1
    return most, fill(thrown(rel, "transfer_action_sequence"), most + 1, most)


def slave_ids():
    """The ids set_slave_id takes (lowest, highest), and its refusal of 0."""
    rel = "src/orvex/ops/link_settings.cpp"
    lo, hi = re.search(r"if \(new_id < (\d+) \|\| new_id > (\d+)\) throw Error", read(rel)).groups()
    return int(lo), int(hi), fill(thrown(rel, "set_slave_id"), 0)


@functools.lru_cache(maxsize=None)
def refusals():
    """Method -> [(firmware types, or None for the types it serves; what is
    refused; the example's arguments after slave_id, or None for a value the
    hand holds; the cause)]."""
    six = int(constants()["kFingers"])
    seven, too_long = six + 1, f"more than {six} values"
    lo, hi, bad_id = slave_ids()
    most_rows, too_many_rows = rows_limit()
    dfu = "src/orvex/dfu/upgrade.cpp"
    every = [m for m, _ in orvex_enums()["OrvexFirmwareType"]["members"]]
    return {
        "set_finger_positions": [
            (["V1Standard", "V1Touch"], too_long, f"[0] * {seven}", block("positions", seven)),
            (["V2Standard"], "a value above 255", "[0, 0, 0, 256, 0, 0]",
             fits("position", 256, "Middle", "std::uint8_t"))],
        "set_finger_speeds": [(None, too_long, f"[0] * {seven}", block("speeds", seven))],
        "set_finger_currents": [(None, too_long, f"[0] * {seven}", block("currents", seven))],
        "set_finger_pwms": [(None, too_long, f"[0] * {seven}", block("pwms", seven))],
        "factory_set_stall_durations": [(None, too_long, f"[0] * {seven}", block("durations", seven))],
        "factory_set_stall_currents": [
            (None, too_long, f"orvex.ForceLevel.Small, [0] * {seven}", block("currents", seven))],
        "factory_set_finger_pwms": [
            (None, too_long, f"orvex.ForceLevel.Small, [0] * {seven}", block("pwms", seven))],
        "set_slave_id": [(None, f"an id below {lo} or above {hi}", "0", bad_id)],
        "transfer_action_sequence": [
            (None, f"more than {most_rows} rows",
             f"orvex.ActionSequenceId.CustomGesture1, [[0] * {constants()['kActionRow']}] * {most_rows + 1}",
             too_many_rows)],
        # The image is checked before the firmware type is.
        "start_dfu": [
            (every, "an empty path", '"", 0, print, print', thrown(dfu, "start_dfu", r"empty\(\)\)\s*")),
            (every, "a path that names nothing", '"/nonexistent/image.bin", 0, print, print',
             thrown(dfu, "start_dfu", r"!= 0\)\s*"))],
        "get_motor_status": [
            (None, "a register past its field's byte (a position above 255, a speed or a current above 127 or "
                   "below -128)", None, fits("position", 300, "Index", "std::uint8_t"))],
        "get_touch_sensor_enabled": [
            (None, "an enable register above 1", None, fits("enabled flag", 2, "Pinky", "bool"))],
    }


def refuses(op, body, text, params):
    """Whether an operation refuses a value: it calls a refusing helper, or
    its body throws on a condition that names one of its parameters."""
    if re.search(r"\b(?:check_block_length\(|finger_field<)", with_helpers(op, body, text)):
        return True
    return any(set(re.findall(r"\w+", cond)) & set(params)
               for cond in re.findall(r"if \(([^{;]*?)\)\s*throw Error\(", body))


def refusal_notes(row, served, detected):
    entries = refusals().get(row["name"])
    if detected and not entries:
        fail(f"{row['name']} refuses a value: say which, with an example, in refusals()")
    if entries and not detected:
        fail(f"{row['name']}: refusals() has an entry, but the operation refuses nothing")
    notes = []
    for types, what, example, cause in entries or []:
        types = types or served
        text = f"{row['failure']}{cause}"
        if example is None:
            notes.append(f"{', '.join(types)}: `RuntimeError` \"{text}\" when the hand holds {what}")
        else:
            notes.append(f"{', '.join(types)}: `RuntimeError` \"{text}\" for {what} (`{example}`), "
                         "before any request")
    if row["name"] in FURTHER_REFUSALS:
        notes.append(FURTHER_REFUSALS[row["name"]])
    return notes


# What a row adds to its examples: refusals stated elsewhere at length.
FURTHER_REFUSALS = {
    "start_dfu": "`RuntimeError` for an image file it refuses, before any request: "
                 "[**Images**](GUIDE.md#orvex-the-hand)",
}


# --- the page -------------------------------------------------------------------

def check_texts():
    """Fixed-text checks of the table: function name -> the RuntimeError text."""
    src = read(TABLE)
    return {name: text for name, text in re.findall(r"void (\w+)\([^)]*\) \{[^}]*?refuse\(\"([^\"]*)\"\)", src, re.S)}


def render(table=None):
    table = table if table is not None else rows()
    types, firmware, checks = Types(), Firmware(orvex_enums()), check_texts()
    used = sorted({p for r in table for p in r["params"]})
    missing = [p for p in used if p not in GLOSSARY]
    if missing:
        fail(f"parameters with no GLOSSARY entry: {', '.join(missing)}")
    attempts = drawn("src/modbus/modbus_ctx.hpp", r"kAttempts = (\d+);")
    panic_prefix = drawn("src/python/bridge.hpp", r'kAsyncPanicPrefix = "([^"]*)"')
    panic_line = drawn("src/orvex/ops/frame.cpp", r'fprintf\(stderr, "([^"%]*)%s')
    out = [
        f"<!-- Generated from {TABLE} by scripts/gen_hand_reference.py; do not edit. -->",
        "# The hand client's methods",
        "",
    ] + textwrap.wrap(
        f"Every method of `orvex.PyModbusClient` ({len(table)}), in the order the module declares them. "
        "Each returns an awaitable at once, which resolves to the result shown. Each takes the hand's "
        "`slave_id` (`int`, 0 to 255) first. An argument of the wrong type raises `TypeError`, and an "
        "integer out of its range `OverflowError`, at the call. When the hand does not answer, the awaitable "
        "fails with `RuntimeError`, its text the method's failure text followed by the cause "
        f"(\"... failed after {attempts} attempts\"). A value that would spill into a neighbouring register or "
        "field, or that cannot work, fails the awaitable with `RuntimeError` too, the failure text followed "
        "by the module's cause: one passed to a method before any request, one the hand holds once it is read. Each "
        "row shows its refusals, each with an example. The module checks no other range: the hand interprets the "
        "values it is sent. "
        "Under a firmware type (`orvex.init_config`) that a method does "
        "not serve, it either falls back without a request, as shown, or its awaitable fails with "
        f"`AsyncPanic` (a subclass of `Exception`; its text \"{panic_prefix}\" and the text shown), after "
        f"a line \"{panic_line}...\" on standard error. A method that reads an enum from the hand fails the "
        "same way when the hand holds a code no member of that enum has (a damaged hand, or firmware newer "
        "than the module), as shown; the client goes on working. `AsyncPanic` is not a `RuntimeError`: "
        "a program that catches only `RuntimeError` around its calls is ended by it "
        "([what to catch](GUIDE.md#conventions)). The firmware type is one for the process, every client and every "
        "line, and a call reads it when it starts to run, not when it is made "
        "([hands of both generations](GUIDE.md#orvex-the-hand)). How to use the methods: "
        "[User's guide](GUIDE.md#orvex-the-hand).", 100, break_on_hyphens=False, break_long_words=False) + [
        "",
        "| method | arguments after `slave_id` | resolves to | serves | otherwise | failure text |",
        "|---|---|---|---|---|---|",
    ]
    for r in table:
        result, arg_types = declaration(r["op"])
        if r["setting"]:
            arg_types = arg_types[:-1]  # read by the module, not passed
        names = r["params"][1:]
        if len(names) != len(arg_types):
            fail(f"{r['name']}: the row names {len(names)} arguments, the operation takes {len(arg_types)}")
        args = "<br>".join(f"`{n}`: {types.text(t)}" for n, t in zip(names, arg_types)) or "none"
        body, text = definition(r["op"])
        served, elsewhere = firmware.of(r, body)
        notes = [f"{', '.join(ts)}: {what}" for ts, what in elsewhere]
        if r["check"]:
            notes.append(f"at the call: `RuntimeError` \"{checks[r['check']]}\"")
        notes += refusal_notes(r, served, refuses(r["op"], body, text, arg_names(r["op"])))
        out.append(f"| `{r['name']}({', '.join(r['params'])})` | {args} | {types.text(result)} | "
                   f"{', '.join(served)} | {'<br>'.join(notes) or '-'} | \"{r['failure']}\" |")
    out += ["", "## Arguments", "", "| argument | meaning, unit |", "|---|---|"]
    out += [f"| `{p}` | {GLOSSARY[p]} |" for p in used]
    unknown = [m for m in RESULTS if m not in [r["name"] for r in table]]
    if unknown:
        fail(f"RESULTS describes no method of the table: {', '.join(unknown)}")
    out += ["", "## Results", "", "| method | what the result holds |", "|---|---|"]
    out += [f"| `{r['name']}` | {RESULTS[r['name']]} |" for r in table if r["name"] in RESULTS]
    return "\n".join(out) + "\n"


def main():
    write_page(__doc__, OUT, render)


if __name__ == "__main__":
    main()
