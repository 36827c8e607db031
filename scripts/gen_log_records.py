#!/usr/bin/env python3
"""Writes docs/LOG_RECORDS.md, every log record the module can emit at
WARNING or ERROR level, read from the call sites in src/.

usage: gen_log_records.py [OUT.md]      (default: docs/LOG_RECORDS.md)

A site is an RDZ_WARN or RDZ_ERROR call (src/base/log.hpp). Its logger is its
target constant, resolved where the C++ holds it (the same file, a header it
includes, or a log_targets.hpp of base or ble), with each "::" made "." as the logging
bridge does (src/python/logging_bridge.cpp). Its text is the format string,
each placeholder shown as "..." unless its argument is a literal or a constant
(read the same way as targets). A site that logs a text composed elsewhere
("{}" alone) is read through COMPOSED. What a record means is the one fact the
C++ does not hold: WHEN, keyed by the text, holds it once, and the generator
fails while a record has no entry or an entry matches no record.
"""
import functools
import re
import sys
import textwrap

from doc_page import ROOT, cell, drawn, includes, read, write_page

OUT = "docs/LOG_RECORDS.md"
SHARED_TARGETS = ("src/base/log_targets.hpp", "src/ble/log_targets.hpp")
LEVELS = {"RDZ_ERROR": "ERROR", "RDZ_WARN": "WARNING"}

# When each record is logged, keyed by its text as the page shows it.
WHEN = {
    # ble.lib
    "No central adapter available.": "a Bluetooth LE connect, disconnect or write finds no adapter; the call "
                                     "resolves having done nothing",
    "Failed to connect to peripheral: ...": "a Bluetooth LE connect fails (a malformed id, the peripheral not "
                                            "found, the link or its set-up lost); the awaitable fails with it",
    "Failed to disconnect from peripheral: ...": "a Bluetooth LE disconnect meets a failure. The awaitable fails "
                                                 "with it for a malformed id, or when BlueZ refuses and the link "
                                                 "stays up; for a peripheral BlueZ does not know, a link already "
                                                 "down, or BlueZ or the system bus lost, the call resolves `()`",
    "Write value process failed: ...": "a write to a Bluetooth LE peripheral fails (a malformed id, the link "
                                       "down, BlueZ refusing); the awaitable fails with it",
    "Failed to read battery level: ...": "at connect, the battery characteristic gives no value; the connect "
                                         "goes on",
    "Failed to read battery level: empty value": "at connect, the battery characteristic reads empty; the "
                                                 "connect goes on",
    "Failed to subscribe to battery characteristic: ...": "at connect, battery notifications cannot be "
                                                          "started; the connect goes on",
    "Failed to take the link down: ...": "after a failed connect, the link stays up past the bound",
    "No manufacturer data found.": "a scanned cap advertises its service but no manufacturer data; its "
                                   "battery and charging state are left out",
    "is_tlvn: ..., is_pirelo: ...": "each advertisement of a cap seen in a Bluetooth LE scan",
    # data_handler.afe_handler
    "Invalid data length: ...": "an EEG block (`parse_eeg_data`, an EEG buffer row) or a kit's sample or IMU "
                                "record has a length its decoder cannot take; it gives no values",
    # modbus.modbus_ctx
    "... failed with exception: ..., retry .../3": "a hand answers a request with a Modbus exception; the "
                                                   "request is tried again",
    "... failed: ..., retry .../3": "an attempt fails: the port fails or is closed, or the reply is malformed "
                                    "(its CRC, length or function); the request is tried again",
    "... timeout, retry .../3": "a hand does not answer a request in time (no hand at that slave id, or a "
                                "slow one); the request is tried again, and after the last the call fails",
    "dropped a reply from slave ... that came while waiting for slave ...": "a hand answers late, after the "
                                                                           "link moved on to another slave",
    # orvex.api
    "get_force_level: deprecated for current firmware, return normal": "`get_force_level` on firmware other "
                                                                        "than V1; no request, `Normal` returned",
    "get_touch_sensor_enabled: deprecated for current firmware, return 0": "`get_touch_sensor_enabled` on "
                                                                            "firmware without touch sensors; no "
                                                                            "request, 0 returned",
    "get_touch_sensor_fw_versions: deprecated for current firmware, return empty":
        "`get_touch_sensor_fw_versions` on firmware without touch sensors; no request, `[]` returned",
    "get_touch_sensor_status: deprecated for current firmware, return empty": "`get_touch_sensor_status` on "
                                                                              "firmware without touch sensors; "
                                                                              "no request, `[]` returned",
    "orvex_get_touch_sensor_raw_data: deprecated for current firmware, return empty":
        "`get_touch_sensor_raw_data` on firmware without touch sensors; no request, an empty record returned",
    "orvex_get_touch_sensor_raw_data: invalid values length, ...": "the hand's touch raw data is shorter than "
                                                                   "asked for",
    "touch_sensor_calibrate: deprecated for current firmware": "`touch_sensor_calibrate` on firmware without "
                                                               "touch sensors; no request",
    "touch_sensor_reset: deprecated for current firmware": "`touch_sensor_reset` on firmware without touch "
                                                           "sensors; no request",
    "touch_sensor_setup: deprecated for current firmware": "`touch_sensor_setup` on firmware without touch "
                                                           "sensors; no request",
    "send reboot command": "each reboot of a hand, `set_serialport_baudrate` and `set_slave_id` included",
    "set_serialport_baudrate: ...": "each `set_serialport_baudrate` call",
    "set_slave_id: ...": "each `set_slave_id` call with a valid new id",
    # orvex.device_ota
    "Device entered OTA mode, while dfu_state: ...": "an upgrading hand reports entering upgrade mode again",
    "Error loading ota file: ...": "`start_dfu` refuses the image file (not a regular file, unreadable, too "
                                   "small or too large, or a V1 image whose trailer's size is 0 or past the "
                                   "file's end); the call fails",
    "Error opening ota file: ...": "`start_dfu` cannot open the image file, or it is not a regular file; "
                                   "\"Error loading ota file: ...\" follows",
    "Error reading ota file, file_size: ...": "`start_dfu`'s image file is smaller than an image; \"Error "
                                              "loading ota file: File size too small\" follows",
    "Error receiving message: Lagged(...)": "an upgrade's reader falls behind the hand's replies and skips some",
    "Failed to write to serial port: ...": "a write to a serial port fails (the kit or the hand unplugged, "
                                           "the port closed); the call or upgrade fails with it",
    "OTA offset exceeds file size, offset: ...": "the hand asks for upgrade data past the image's end; the "
                                                 "upgrade aborts",
    "Transfer Done refused by device, status: ..., upgrade aborted": "the hand rejects the whole image (its "
                                                                     "CRC, most often)",
    "failed to read from serial port: ...": "a read from a serial port fails (the device unplugged): a "
                                            "stream ends, an upgrade aborts",
    "no reply from device for ... ms, upgrade aborted": "an upgrading hand stays silent past the bound",
    "reply dropped: ...": "an upgrading hand sends a reply that cannot be read; it is skipped",
    "serial port closed, upgrade aborted": "the hand's port closes during an upgrade",
    "start_dfu, while dfu is not available for slave[...], state: ...": "`start_dfu` while that hand's "
                                                                         "upgrade is still running; the call "
                                                                         "fails",
    "upgrade transfer failed": "an upgrade ends on an unexpected failure",
    "upgrade transfer failed: ...": "an upgrade ends on an unexpected failure",
    # proto
    "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: ..., data len: ...":
        "a parser's held bytes that are no frame would overflow its buffer; they are dropped",
    "CRC verification failed": "a frame's CRC does not match, after the line naming both CRCs; the frame is "
                               "dropped",
    "CRC16 verification failed, expected: ..., calculated: ..., expected_length: ..., buffer: ...":
        "a cap or kit frame's CRC does not match",
    "CRC32 verification failed, expected: ..., calculated: ...": "a hand frame's CRC does not match",
    "Data should not be empty": "`receive_data` is given no bytes",
    "Decoding error for type ...: ...": "a frame's payload is not a valid message of its family",
    "Failed to parse message, error: ...": "a whole frame holds no message the parser can publish (unknown "
                                           "type or header version, a bad payload)",
    "Found header at index: ..., unexpected_data: ...": "a parser is fed bytes that are no frame before a "
                                                        "frame's start; they are dropped",
    "Proto header is mismatch, drop the message, buffer: ...": "a parser holds more than a header's worth of "
                                                               "bytes with no frame start among them; they are "
                                                               "dropped",
    "header_prefix: ...": "follows \"Proto header is mismatch...\", naming the start the parser looks for",
    # python
    "Error calling callback: ...": "a Bluetooth LE callable raises; the exception goes no further",
    "Failed to call Python callback: ...": "an upgrade's `dfu_state_cb` or `dfu_progress_cb` raises (or is not "
                                           "callable); the upgrade goes on",
    "Failed to close Modbus: ...": "`modbus_close` cannot close the port; the awaitable fails with it",
    "Failed to open Modbus: ...": "`modbus_open` cannot open the port; the awaitable fails with it",
    "Each sequence must have exactly 20 elements": "`transfer_action_sequence` with a row of another length; "
                                                   "`RuntimeError` at the call",
    "Key must be at most 20 bytes": "`factory_set_key` with a longer key; `RuntimeError` at the call",
    "Positions and durations must have the same length": "`set_finger_positions_and_durations` with lists of "
                                                         "two lengths; `RuntimeError` at the call",
    "Positions and speeds must have the same length": "`set_finger_positions_and_speeds` with lists of two "
                                                      "lengths; `RuntimeError` at the call",
    "SN must be at most 20 bytes": "`factory_set_device_sn` with a longer serial number; `RuntimeError` at "
                                   "the call",
    # runtime
    "Delivery lane ... caught up, dropped ... deliveries since its last record...":
        "a delivery thread that dropped calls since its last record has none waiting again",
    "Delivery lane ... lagged behind, dropped ... deliveries...": "a delivery thread drops calls, its callable "
                                                                  "slower than its events; at most one a second",
    "RA_DUVUVI_ZAZ_WORKER_THREADS=... is above the limit of 1024 worker threads; using the default size":
        "the variable asks for more workers than the limit; read once, when the first asynchronous call "
        "builds the pool",
    "Task failed on runtime ...: ...": "a background task or a delivery ends on a failure it did not handle",
    "Task failed on runtime ...: unknown exception": "a background task or a delivery ends on a failure it "
                                                     "did not handle",
    "Task panicked on runtime ...: ...": "a background task or a delivery meets a broken invariant",
    # serial
    "serial listener failed": "a serial stream's reader ends on an unexpected failure",
    "serial listener failed: ...": "a serial stream's reader ends on an unexpected failure",
    "serial_read EOF, end of stream": "a kit's or serial stream's port goes away (unplugged, or its far end "
                                      "closed); the stream ends",
    # utils
    "Failed to handle message": "a received message's handler fails; the next message is handled",
    "Failed to handle message: ...": "a received message's handler fails; the next message is handled",
    "Message dispatch lagged behind, missed ... messages": "the message handling falls behind the parser and "
                                                           "skips messages",
    "Failed to shutdown mdns: ...": "`wendle.stop_scan` cannot shut the mDNS querier down",
    "Failed to stop browsing: ...": "`wendle.stop_scan` cannot stop the browse",
    "No address found for service: ...": "a cap found by `wendle.start_scan` resolves with no address; "
                                         "it is skipped",
    "Connection already exists.": "`start_data_stream` while the cap's connection is up; it changes "
                                  "nothing (no connection, and the parser it was given is not fed)",
    "Connection closed by peer.": "the cap closes the connection; commands fail until the data stream is "
                                  "started again",
    "Error receiving tcp data: Lagged(...)": "a reader of the cap's bytes falls behind and skips some",
    "Failed to read: Os { code: ..., kind: ..., message: ... }": "a read from the cap's connection fails "
                                                                 "(reset); the connection ends",
    "Failed to send command to TCP server: ...": "a looping lead-off check's request for its next chip, sent "
                                                 "in the background, cannot go out",
    "Failed to send message: SendError(...)": "bytes read from the cap find no reader; they are dropped",
    "tcp read ... bytes": "one read takes more than {tcp_burst} bytes at once, as when the cap sends a burst",
    "tcp receive task failed": "a receiver ends on an unexpected failure",
    "tcp receive task failed: ...": "a receiver ends on an unexpected failure",
    "tcp socket task failed": "the connection's reader ends on an unexpected failure",
    "tcp socket task failed: ...": "the connection's reader ends on an unexpected failure",
    # wendle.data
    "EEG SeqNum not continuous: ... -> ...": "an EEG packet's sequence number does not follow the last one "
                                             "(packets lost or repeated)",
    "Lead-off block dropped: ... bytes, expected 108 (seqNum ...)": "a lead-off block of the wrong size; "
                                                                    "it is left out of the measurement",
}

# The records a healthy program meets in normal use, by a form of their text
# ("..." matches anything), with what the form stands for when it covers more
# than one text (None: the WHEN phrase of its one text).
HEALTHY = {
    "tcp read ... bytes": None,
    "Connection closed by peer.": None,
    "Connection already exists.": None,
    "... timeout, retry .../3": None,
    "serial_read EOF, end of stream": None,
    "...: deprecated for current firmware...": "a hand method whose feature the firmware type lacks (touch "
                                               "sensors; force levels off V1): no request, and a getter "
                                               "returns 0, empty or `Normal`",
    "set_...: ...": "each `set_serialport_baudrate` or `set_slave_id` call",
    "send reboot command": None,
    "Found header at index: ..., unexpected_data: ...": None,
    "Failed to write to serial port: ...": None,
    "Failed to call Python callback: ...": None,
    "Error calling callback: ...": None,
    "is_tlvn: ..., is_pirelo: ...": None,
    "Failed to disconnect from peripheral: ...": "disconnecting a peripheral that walked away (its link already "
                                                 "down, or BlueZ no longer knowing it); the call resolves `()`",
}

# Numbers a WHEN phrase names, read where the C++ holds them.
FACTS = {
    "tcp_burst": ("src/utils/tcp_client.cpp", r"if \(got\.size\(\) > (\d+)\) RDZ_WARN"),
}

# What each delivery lane delivers to, by lane name. The Bluetooth LE lanes
# are read with their callbacks from src/ble/core.cpp.
LANES = {
    "msg-resp": "the message-response callable (`set_msg_resp_callback`), one queue per device",
    "imp-data": "the impedance callable (`set_imp_data_callback`)",
    "dfu-report": "an upgrade's `dfu_state_cb` or `dfu_progress_cb` (`start_dfu`): one lane for each callable "
                  "an upgrade holds",
}


def fail(text):
    sys.exit(f"gen_log_records: {text}")


# --- C++ text -----------------------------------------------------------------

def opens_literal(cpp, i):
    """Whether a string or character literal starts at `i` (a quote after a
    digit is a digit separator: 1'000)."""
    return cpp[i] == '"' or (cpp[i] == "'" and not (i > 0 and cpp[i - 1].isalnum()))


@functools.lru_cache(maxsize=None)
def blank_comments(cpp):
    """`cpp` with its comments made spaces (line breaks kept), strings untouched."""
    out, i, n = [], 0, len(cpp)
    while i < n:
        ch = cpp[i]
        if opens_literal(cpp, i):
            j = i + 1
            while j < n and cpp[j] != ch:
                j += 2 if cpp[j] == "\\" else 1
            out.append(cpp[i:j + 1])
            i = j + 1
        elif cpp.startswith("//", i):
            j = cpp.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif cpp.startswith("/*", i):
            j = cpp.find("*/", i + 2) + 2
            out.append(re.sub(r"[^\n]", " ", cpp[i:j]))
            i = j
        else:
            out.append(ch)
            i += 1
    return "".join(out)


def call_args(cpp, start):
    """The top-level arguments of the call whose opening parenthesis is just
    before `start`, and the offset after its closing one."""
    args, cur, depth, i = [], "", 0, start
    while True:
        ch = cpp[i]
        if opens_literal(cpp, i):
            j = i + 1
            while cpp[j] != ch:
                j += 2 if cpp[j] == "\\" else 1
            cur += cpp[i:j + 1]
            i = j + 1
            continue
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                args.append(" ".join(cur.split()))
                return args, i + 1
            depth -= 1
        if ch == "," and depth == 0:
            args.append(" ".join(cur.split()))
            cur = ""
        else:
            cur += ch
        i += 1


STRING = r'"(?:[^"\\]|\\.)*"'


def literal(expr):
    """The text of a string literal (adjacent literals joined), or None."""
    if not re.fullmatch(rf"(?:{STRING}\s*)+", expr.strip()):
        return None
    parts = re.findall(STRING, expr)
    return "".join(bytes(p[1:-1], "utf-8").decode("unicode_escape") for p in parts)


def constant(name, rel):
    """The value (str or int) of the constant `name` as seen from the file
    `rel`, or None when it is not a constant of ours."""
    name = name.split("::")[-1]
    if not re.fullmatch(r"k[A-Z]\w*", name):
        return None
    pattern = re.compile(rf"\bconstexpr\b[^;=(){{}}]*?\b{name}\s*(?:=\s*([^;]+?)|\{{([^;]*)\}});")
    for path in includes(rel) + SHARED_TARGETS:
        m = pattern.search(blank_comments(read(path)))
        if m:
            value = (m.group(1) or m.group(2)).strip()
            text = literal(value)
            if text is not None:
                return text
            if re.fullmatch(r"\d+", value):
                return int(value)
            return constant(value, path) if re.fullmatch(r"[\w:]+", value) else None
    return None


def logger_of(target):
    """The Python logger of a native target, as the logging bridge names it."""
    bridge = read("src/python/logging_bridge.cpp")
    if 'compare(i, 2, "::") == 0' not in bridge or "push_back('.')" not in bridge:
        fail("src/python/logging_bridge.cpp no longer maps a target by replacing each \"::\" with \".\"")
    if not target.startswith("ra_duvuvi_zaz::"):
        fail(f"target {target!r} is not under ra_duvuvi_zaz")
    return target.replace("::", ".")


def render_format(fmt, args, rel):
    """The text a user sees: each placeholder filled with its argument when
    that is a literal or a constant, with "..." otherwise."""
    out, i, n = "", 0, 0
    while i < len(fmt):
        if fmt.startswith("{{", i) or fmt.startswith("}}", i):
            out += fmt[i]
            i += 2
        elif fmt[i] == "{":
            end = fmt.index("}", i)
            if re.match(r"\d", fmt[i + 1:end]):
                fail(f"{rel}: numbered placeholders are not read: {fmt!r}")
            arg = args[n] if n < len(args) else fail(f"{rel}: {fmt!r} has more placeholders than arguments")
            value = literal(arg)
            value = constant(arg, rel) if value is None else value
            out += "..." if value is None else str(value)
            n, i = n + 1, end + 1
        else:
            out += fmt[i]
            i += 1
    return out


# --- texts composed away from the site -------------------------------------------

def _formats_in_function(cpp, function):
    """(format text, args) of each fmt::format call in the body of `function`."""
    m = re.search(rf"\b{function}\([^;{{]*\)\s*\{{", cpp)
    if not m:
        fail(f"no function {function}")
    body = cpp[m.end():]
    depth, i = 1, 0
    while depth:
        depth += {"{": 1, "}": -1}.get(body[i], 0)
        i += 1
    return _fmt_calls(body[:i])


def _fmt_calls(cpp):
    """(format text, args) of each fmt::format call in `cpp`."""
    out = []
    for m in re.finditer(r"fmt::format\(", cpp):
        args, _ = call_args(cpp, m.end())
        if literal(args[0]) is not None:
            out.append((literal(args[0]), args[1:]))
    return out


def lane_reports(rel, cpp, at):
    """A lane's reports: the texts its take_report makes."""
    return [render_format(f, args, rel) for f, args in _formats_in_function(cpp, "take_report")]


def refusals(rel, cpp, at):
    """The fixed texts the hand client's argument checks refuse with."""
    return [literal(a[0]) for a in (call_args(cpp, m.end())[0] for m in re.finditer(r"\brefuse\(", cpp))
            if literal(a[0]) is not None]


def ble_failures(rel, cpp, at):
    """The error a Bluetooth LE call throws and logs: the nearest `Error
    failed(fmt::format(...))` before the site; its opening text, where a
    parameter `failure` gives it, is each call_target caller's."""
    made = [m for m in re.finditer(r"Error failed\(fmt::format\(", cpp) if m.end() < at]
    if not made:
        fail(f"{rel}: no `Error failed(...)` before the site at {at}")
    args, _ = call_args(cpp, made[-1].end())
    fmt, rest = literal(args[0]), args[1:]
    if rest and rest[0] == "failure":
        callers = [literal(call_args(cpp, m.end())[0][1]) for m in re.finditer(r"\bcall_target\(", cpp)]
        return [render_format(fmt, [f'"{c}"'] + rest[1:], rel) for c in callers if c]
    return [render_format(fmt, rest, rel)]


# Sites whose text is "{}" of a value made elsewhere, by (file, argument).
COMPOSED = {
    ("src/runtime/lane.cpp", "report"): lane_reports,
    ("src/python/orvex/modbus_client_methods.cpp", "text"): refusals,
    ("src/ble/central.cpp", "failed.message()"): ble_failures,
}


# --- the sites ------------------------------------------------------------------

def sites():
    """Every WARNING or ERROR site: dicts of file, line, level, logger, texts."""
    found, composed_used = [], set()
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or path.name == "log.hpp" and path.parent.name == "base":
            continue
        rel = str(path.relative_to(ROOT))
        cpp = blank_comments(path.read_text(encoding="utf-8"))
        if re.search(r"\bRDZ_LOG\(", cpp):
            fail(f"{rel}: RDZ_LOG with a level of its own; use RDZ_ERROR, RDZ_WARN or a lower one")
        for m in re.finditer(r"\b(RDZ_ERROR|RDZ_WARN)\(", cpp):
            args, _ = call_args(cpp, m.end())
            line = cpp.count("\n", 0, m.start()) + 1
            target = literal(args[0])
            target = constant(args[0], rel) if target is None else target
            if not isinstance(target, str):
                fail(f"{rel}:{line}: cannot resolve the target {args[0]!r}")
            fmt = literal(args[1])
            if fmt is None:
                fail(f"{rel}:{line}: the format {args[1]!r} is not a literal")
            texts = [render_format(fmt, args[2:], rel)]
            if texts == ["..."]:
                composer = COMPOSED.get((rel, args[2]))
                if composer is None:
                    fail(f"{rel}:{line}: logs {args[2]!r} alone: say in COMPOSED what it composes")
                composed_used.add((rel, args[2]))
                texts = composer(rel, cpp, m.start())
                if not texts:
                    fail(f"{rel}:{line}: COMPOSED finds no text for {args[2]!r}")
            found.append({"file": rel, "line": line, "level": LEVELS[m.group(1)], "logger": logger_of(target),
                          "texts": texts})
    unused = set(COMPOSED) - composed_used
    if unused:
        fail(f"COMPOSED entries that match no site: {sorted(unused)}")
    return found


def rows(found=None):
    """One row per (logger, level, text), sorted by logger, level (ERROR
    first), then text: dicts of logger, level, text, sites."""
    merged = {}
    for s in found if found is not None else sites():
        for text in s["texts"]:
            merged.setdefault((s["logger"], s["level"], text), []).append(f"{s['file']}:{s['line']}")
    order = sorted(merged, key=lambda k: (k[0], k[1] != "ERROR", k[2].lower(), k[2]))
    return [{"logger": k[0], "level": k[1], "text": k[2], "sites": merged[k]} for k in order]


def lanes():
    """(lane name, what it delivers to) of every delivery lane the module makes."""
    made = set()
    for path in sorted((ROOT / "src").rglob("*.cpp")):
        made.update(re.findall(r'Lane::(?:create|lease)\("([^"]+)"\)', path.read_text(encoding="utf-8")))
    ble = re.findall(r'^RDZ_LEAKED_SLOT\((\w+), "([^"]+)"', read("src/ble/core.cpp"), re.M)
    if not ble:
        fail("no Bluetooth LE lanes found in src/ble/core.cpp")
    if made != set(LANES):
        fail(f"lanes made {sorted(made)}, LANES describes {sorted(LANES)}")
    return list(LANES.items()) + [(lane, f"`ble.set_{slot}_callback`") for slot, lane in ble]


# --- the page -------------------------------------------------------------------

def code(text):
    if "`" in text:
        fail(f"a text holds a backtick: {text!r}")
    return f"`{cell(text)}`"


def form_matches(form, text):
    """Whether `text` is of the form `form`, whose "..." stands for anything."""
    return re.fullmatch(".*".join(re.escape(p) for p in form.split("...")), text, re.S) is not None


def healthy(table):
    """(form, logger, level, when) of each record met in normal use, and the
    texts they cover."""
    out, covered = [], set()
    for form, phrase in HEALTHY.items():
        matched = [r for r in table if form_matches(form, r["text"])]
        if not matched:
            fail(f"HEALTHY form {form!r} matches no record")
        texts = {r["text"] for r in matched}
        if phrase is None and len(texts) != 1:
            fail(f"HEALTHY form {form!r} covers {len(texts)} texts: say what it stands for")
        covered |= texts
        when = phrase if phrase is not None else WHEN[texts.pop()]
        for key in sorted({(r["logger"], r["level"]) for r in matched}):
            out.append((form, *key, when))
    return out, covered


def silent_callables():
    """Check that a message-response or impedance callable that raises makes
    no record: its exception is dropped by the slot's default, and the files
    that deliver those callables log nothing at WARNING or ERROR."""
    if "class OnError = DropError" not in read("src/python/callbacks.hpp"):
        fail("src/python/callbacks.hpp: a raising callable is no longer dropped by default")
    return ["src/python/callbacks.cpp", "src/python/wendle/hooks.cpp"]


def facts_of():
    return {name: f"{int(drawn(rel, pattern)):,}" for name, (rel, pattern) in FACTS.items()}


def wrap(text):
    return textwrap.wrap(text, 100, break_on_hyphens=False, break_long_words=False)


def render(table=None):
    table = table if table is not None else rows()
    texts = {r["text"] for r in table}
    missing = sorted(texts - set(WHEN))
    if missing:
        fail("records with no WHEN entry: " + "; ".join(repr(t) for t in missing))
    stale = sorted(set(WHEN) - texts)
    if stale:
        fail("WHEN entries that match no record: " + "; ".join(repr(t) for t in stale))
    quiet = silent_callables()
    if any(site.split(":")[0] in quiet for r in table for site in r["sites"]):
        fail(f"a record is logged in {quiet}: the message-response and impedance callables have records now")
    facts = facts_of()
    normal, covered = healthy(table)
    loggers = sorted({r["logger"] for r in table})
    lane_logger = logger_of(constant("kTarget", "src/runtime/lane.cpp"))
    task_logger = logger_of(constant("kTarget", "src/runtime/runtime.cpp"))
    out = [
        "<!-- Generated from src/ by scripts/gen_log_records.py; do not edit. -->",
        "# Log records",
        "",
    ] + wrap(
        "The module's records go to Python's `logging`, under the logger `ra_duvuvi_zaz` and its children, "
        "one for each part of the module. With logging not set up, Python prints the text of each WARNING "
        f"and ERROR record on standard error. This page lists every such record ({len(table)}, under "
        f"{len(loggers)} loggers): its logger, its level, its text, `...` standing for a value filled in "
        "when it is logged, and when it happens; records with the same logger, level and text are one row. "
        "How the module is used: [User's guide](GUIDE.md).") + [""] + wrap(
        "To quiet the module, set a level on its logger before the module's first call: "
        '`logging.getLogger("ra_duvuvi_zaz").setLevel(logging.ERROR)` keeps only its errors, and the same '
        "call on one logger below it quiets that logger alone. A logger made quieter later is obeyed at "
        "once; one made more verbose after the module's first record under it keeps the threshold it "
        "had then.") + ["", "## Callables and their lanes", ""] + wrap(
        "The message-response, impedance and upgrade callables, and the Bluetooth LE ones, are called on "
        "delivery threads (lanes), as below. A lane whose callable is slower than its events drops its "
        f"oldest calls and says so under `{lane_logger}`, naming the lane (\"Delivery lane ... lagged "
        "behind...\", then \"... caught up...\"); a delivery that fails in the module rather than in the "
        f"callable is \"Task failed on runtime ...\" or \"Task panicked on runtime ...\" under `{task_logger}`, "
        "naming the lane. An upgrade callable that raises is \"Failed to call Python callback: ...\", a "
        "Bluetooth LE one \"Error calling callback: ...\"; a message-response or impedance callable that "
        "raises makes no record.") + [
        "",
        "| lane | delivers to |",
        "|---|---|",
    ]
    out += [f"| `{name}` | {what} |" for name, what in lanes()]
    out += ["", "## Met in normal use", ""] + wrap(
        "A healthy program meets these, each a form of one or more texts of the full list below.") + [
        "",
        "| logger | level | text | when |",
        "|---|---|---|---|",
    ]
    out += [f"| `{logger}` | {level} | {code(form)} | {cell(when.format(**facts))} |"
            for form, logger, level, when in normal]
    out += ["", "## Every record", ""]
    for logger in loggers:
        out += [f"### {logger}", "", "| level | text | when | normal use |", "|---|---|---|---|"]
        out += [f"| {r['level']} | {code(r['text'])} | {cell(WHEN[r['text']].format(**facts))} | "
                f"{'yes' if r['text'] in covered else ''} |" for r in table if r["logger"] == logger]
        out.append("")
    return "\n".join(out)


def main():
    write_page(__doc__, OUT, render)


if __name__ == "__main__":
    main()
