#!/usr/bin/env python3
"""Writes docs/REFERENCE.md, the reference of the whole public module, from
the places the module declares things.

usage: gen_reference.py [OUT.md]      (default: docs/REFERENCE.md)

Read from the C++ (src/python): which classes and functions each module holds,
in order (module_tree_table.cpp, catalogue.hpp, module_init.cpp); each
function's name and parameter list (its `function(...)` definition); each
class's constructor signature (its `PyClass` cell), its methods (`method(...)`
in its spec) and its fields (`attribute(...)`, `RDZ_FIELD(...)`); each
parameter's type (the binder's conversion the entry makes, `arg<T>(...)`,
followed into the helpers it calls); whether a callable is asynchronous
(`async_guard`) and, where the code says it, what it resolves to; each enum's
members (enum_tables.json); the hand client's methods (gen_hand_reference.py).
What the C++ does not hold (meanings, units, ranges beyond a type's own,
results) is TEXT, keyed by qualified name; errors() lists the checks calls make
of their own, their texts drawn from the source where it holds them whole. A
declared name without its entry, or an entry for a name no longer declared,
fails the generator.
"""
import fnmatch
import json
import re
import sys
import textwrap

from doc_page import ROOT, braced, drawn, includes, read, split_args, write_page
from doc_page import cell as table_cell

import gen_hand_reference as hand

OUT = "docs/REFERENCE.md"
TOP = "ra_duvuvi_zaz"
PY = "src/python"


def fail(text):
    sys.exit(f"gen_reference: {text}")


def unquote_all(text):
    """The concatenated literal of `"a" "b"` (adjacent C++ string literals)."""
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text))


def params_of(signature):
    """Parameter names of "(a, b=None)" (or "a, b"), defaults dropped."""
    inner = signature.strip().removeprefix("(").removesuffix(")")
    return [p.split("=")[0].strip() for p in inner.split(",") if p.strip()]


# --- C++ functions of src/python -------------------------------------------------

DEFINITION = re.compile(
    r"^[ \t]*(?!return\b|else\b|case\b|delete\b|throw\b|using\b|namespace\b)[A-Za-z_][\w:<>,*& ]*?[\s*&]"
    r"(\w+)\(([^;{]*?)\)\s*(?:const\s*)?(?:noexcept\s*)?\{", re.M)
# An unqualified call, or one through a class template (`FilterInfo<F>::make(`):
# a call into a namespace (`dh::design(`) leaves the Python layer.
CALL = re.compile(r"(?:(?<![\w.>:])|(?<=>::))(\w+)\s*(?:<[^;(){}]*?>)?\s*\(")


class Function:
    def __init__(self, name, path, text, match):
        self.name, self.path, self.text = name, path, text
        self.params = match.group(2)
        self.start = match.start()
        self.body = braced(text, match.end())

    def holder(self):
        """The text of the block (a struct) the definition stands in, or ""."""
        depth, i = 0, self.start
        while i > 0:
            i -= 1
            ch = self.text[i]
            if ch == "}":
                depth += 1
            elif ch == "{":
                if depth == 0:
                    head = self.text.rfind("\n", 0, i)
                    return self.text[head:i] + braced(self.text, i + 1) if "struct" in self.text[head:i] else ""
                depth -= 1
        return ""


def with_macro_functions(text):
    """`text` followed by the expansion of each use of a one-parameter macro
    that defines a function (`RDZ_BLE_SETTER(scan_result)`)."""
    extra = []
    for name, param, body in re.findall(r"^#define (\w+)\((\w+)\)((?:.*\\\n)+.*)$", text, re.M):
        body = body.replace("\\\n", "\n")
        if "{" not in body:
            continue
        for value in re.findall(r"^" + name + r"\((\w+)\)$", text, re.M):
            expanded = re.sub(r"#" + param + r"\b", f'"{value}"', body.replace("##" + param + "##", value))
            expanded = expanded.replace(param + "##", value).replace("##" + param, value)
            extra.append(re.sub(r"\b" + param + r"\b", value, expanded))
    return "\n".join([text] + extra)


class Code:
    """Every function defined in a .cpp file of src/python, by name."""

    def __init__(self):
        self.defs = {}
        for path in sorted((ROOT / PY).rglob("*.cpp")):
            text = with_macro_functions(path.read_text(encoding="utf-8"))
            for m in DEFINITION.finditer(text):
                self.defs.setdefault(m.group(1), []).append(Function(m.group(1), path, text, m))

    def find(self, name, path, cls=None):
        """The one definition `name` means from `path`: the file's own when it
        has some (the one in a struct naming `cls` when it has several), else
        the one definition anywhere."""
        found = self.defs.get(name, [])
        local = [f for f in found if f.path == path]
        if len(local) > 1 and cls:
            local = [f for f in local if f'"{cls}"' in f.holder()]
        if len(local) == 1:
            return local[0]
        return found[0] if not local and len(found) == 1 else None

    def scope(self, fn, cls=None, seen=None):
        """`fn`'s body with the body of each function it calls spliced in
        after the call, each function once; a bool parameter given a literal
        drops the statements it guards."""
        seen = seen if seen is not None else set()
        seen.add(fn.name)
        body, spliced = fn.body, []
        for m in CALL.finditer(body):
            callee = self.find(m.group(1), fn.path, cls)
            if callee is None or callee.name in seen:
                continue
            args = braced(body, m.end(), "(", ")")
            spliced.append((m.end() + len(args) + 1, pruned(self.scope(callee, cls, seen), callee, split_args(args))))
        parts, at = [], 0
        for end, text in sorted(spliced, key=lambda s: s[0]):
            parts += [body[at:end], "\n", text, "\n"]
            at = end
        return "".join(parts + [body[at:]])


def pruned(scope, fn, args):
    """`scope` without the statements that a bool parameter of `fn` guards
    when the call gives it the other literal."""
    params = split_args(" ".join(fn.params.split()))
    for param, value in zip(params, args):
        m = re.fullmatch(r"bool (\w+)", param)
        if m and value in ("true", "false"):
            keep = value == "true"
            scope = re.sub(r"if \((!?)" + m.group(1) + r"\) [^;]*;",
                           lambda g: g.group(0) if (g.group(1) == "") == keep else "", scope)
    return scope


# --- conversions: what each parameter takes -------------------------------------

CONVERTERS = ("arg", "arg_instance", "arg_ref", "arg_mut")


def template_at(text, i):
    """(the <...> argument text starting at text[i] == "<", index after it)."""
    depth, j = 0, i
    while True:
        depth += {"<": 1, ">": -1}.get(text[j], 0)
        j += 1
        if depth == 0:
            return text[i + 1:j - 1], j


def conversions(scope, names):
    """{parameter: native type or ("class", Name)} of the conversions in
    `scope`; a conversion names its parameter by a literal, or by its place
    among the call's arguments (`a[i]`), `names` in signature order."""
    found = {}

    def put(where, name_expr, kind):
        literal = re.fullmatch(r'"(\w+)"', name_expr.strip())
        index = re.fullmatch(r"\w+\[(\d+)\]", where.strip())
        name = literal.group(1) if literal else (names[int(index.group(1))] if index else None)
        if name is None or name not in names:
            return
        if found.setdefault(name, kind) != kind:
            fail(f"parameter {name!r} converted as {found[name]!r} and as {kind!r}")

    for m in re.finditer(r"\b(" + "|".join(CONVERTERS) + r")<", scope):
        native, after = template_at(scope, m.end() - 1)
        if scope[after] != "(":
            continue
        args = split_args(braced(scope, after + 1, "(", ")"))
        if m.group(1) == "arg" and len(args) == 2:
            put(args[0], args[1], native)
        elif len(args) == 3 and args[0].startswith("cls_"):
            put(args[1], args[2], ("class", args[0].removeprefix("cls_")))
    for where, name in re.findall(r"read_samples\(([^,()]+), (\"\w+\")", scope):
        put(where, name, "samples")
    for where, cls, name in re.findall(r'throw_conversion_error\((\w+), "(\w+)", ("\w+")\)', scope):
        put(where, name, ("class", cls))
    aliases = dict(re.findall(r"using (\w+) = ([^;]+);", scope))
    return {n: aliases.get(t, t) if isinstance(t, str) else t for n, t in found.items()}


def outcome(scope):
    """(asynchronous, what it resolves to or returns when the code says)."""
    frames = re.findall(r"\b(async_guard|guard)\(", scope)
    if not frames:
        fail("a callable with no guard frame")
    units = set(re.findall(r"Unit::(None|EmptyTuple)", scope))
    if frames[0] == "async_guard":
        if len(units) > 1:
            fail("a callable that resolves to both None and ()")
        return True, {"None": "`None`", "EmptyTuple": "`()`"}.get(units.pop()) if units else None
    return False, "`None`" if re.search(r"return none\(\);", scope) else None


# --- the module tree ---------------------------------------------------------------

class Callable:
    """A function, a method or a constructor, as the module declares it."""

    def __init__(self, qualname, signature, scope):
        self.qualname, self.signature = qualname, signature
        self.name = qualname.rsplit(".", 1)[-1]
        self.params = params_of(signature)
        self.types = conversions(scope, self.params)
        self.is_async, self.result = outcome(scope)


class Class:
    def __init__(self, module, name):
        self.module, self.name = module, name
        self.qualname = f"{module}.{name}"
        self.ctor, self.methods, self.fields = None, [], []
        self.hand_methods = False  # methods from the hand client's table
        self.in_module = True  # an attribute of its module
        self.path = None  # the file that defines it


class Enum:
    def __init__(self, module, row):
        self.module, self.name = module, row["name"]
        self.qualname = f"{module}.{self.name}"
        self.constructor, self.width, self.members = row["constructor"], row["width"], row["members"]


class Module:
    def __init__(self, name):
        self.name, self.functions, self.classes, self.enums = name, [], [], []


def module_order():
    """[(child module, its contents name or None)], as start-up adds them."""
    found = re.findall(r'Child\{"(\w+)", "[^"]*", (?:&(\w+)_module_contents|nullptr)\}', read(f"{PY}/module_init.cpp"))
    if not found:
        fail("no child modules found in module_init.cpp")
    return [(TOP, "top")] + [(name, contents or None) for name, contents in found]


def module_contents():
    """{contents name: ([class cell names], [function cell names])}."""
    table = read(f"{PY}/module_tree_table.cpp")
    out = {}
    for name, classes, functions in re.findall(
            r"ModuleContents (\w+)_module_contents\{\s*\{([^}]*)\},\s*\{([^}]*)\}\};", table):
        out[name] = (re.findall(r"&cls_(\w+)", classes), re.findall(r"&fn_(\w+)", functions))
    return out


def catalogue():
    text = read(f"{PY}/catalogue.hpp")
    return re.findall(r"extern PyClass cls_(\w+);", text), re.findall(r"extern const FunctionDef fn_(\w+);", text)


def class_cells(code):
    """{cell: (class name, constructor signature or None, spec Function)}."""
    out = {}
    for path in sorted((ROOT / PY).rglob("*.cpp")):
        text = path.read_text(encoding="utf-8")
        for cell, body in re.findall(r"^PyClass cls_(\w+)\{(.*?)\};", text, re.M | re.S):
            parts = split_args(" ".join(body.split()))
            spec = code.find(parts[-1].lstrip("&"), path)
            if spec is None:
                fail(f"cls_{cell}: no spec function {parts[-1]}")
            out[cell] = (unquote_all(parts[0]), None if parts[1] == "nullptr" else unquote_all(parts[1]), spec)
    return out


def function_cells(code):
    """{cell: (function name, signature, entry Function)}."""
    out = {}
    for path in sorted((ROOT / PY).rglob("*.cpp")):
        text = path.read_text(encoding="utf-8")
        for cell, args in re.findall(r"^const FunctionDef fn_(\w+)\s*=\s*function\((.*?)\);", text, re.M | re.S):
            name, signature, entry = split_args(" ".join(args.split()))
            fn = code.find(re.match(r"&(\w+)", entry).group(1), path)
            if fn is None:
                fail(f"fn_{cell}: no entry {entry}")
            out[cell] = (unquote_all(name), unquote_all(signature), fn)
    return out


def enum_rows():
    return {row["name"]: row for row in json.loads(read(f"{PY}/enum_tables.json"))["enums"]}


def constructor_entry(code, spec_scope, cls_name, path):
    """The function that makes instances of `cls_name`: the spec's `s.ctor`,
    else the function holding the Params of its `__new__`."""
    for name in re.findall(r"\.ctor = &(\w+)", spec_scope):
        fn = code.find(name, path, cls_name)
        if fn is not None:
            return fn
    text = path.read_text(encoding="utf-8")
    new = re.search(r'\{"__new__",\s*"' + cls_name + '"', text)
    at = new.start() if new else -1
    for fn in (f for fns in code.defs.values() for f in fns if f.path == path):
        if fn.start < at < fn.text.find(fn.body, fn.start) + len(fn.body):
            return fn
    fail(f"{cls_name}: no constructor entry found")


def build_class(code, module, name, signature, spec):
    cls = Class(module, name)
    cls.path = spec.path
    scope = code.scope(spec, name)
    if signature is not None:
        entry = constructor_entry(code, scope, name, spec.path)
        cls.ctor = Callable(cls.qualname, signature, code.scope(entry, name))
    cls.hand_methods = "modbus_client_methods()" in scope
    for method, params, entry in re.findall(r'method\("(\w+)", "([^"]*)", &(\w+)', scope):
        cls.methods.append(Callable(f"{cls.qualname}.{method}", f"({params})",
                                    code.scope(code.find(entry, spec.path, name), name)))
    for entry in re.findall(r"\{Py_am_anext, reinterpret_cast<void\*>\(&(\w+)\)\}", scope):
        cls.methods.append(Callable(f"{cls.qualname}.__anext__", "()", code.scope(code.find(entry, spec.path, name))))
    cls.fields = fields_of(scope)
    return cls


def fields_of(scope):
    """[(field, getter)]: getter ("member", the member of the class's native
    record it reads), ("native", the type it converts) or ("custom", function)."""
    out = []
    for m in re.finditer(r"\battribute\(|\bRDZ_FIELD(?:_DOC)?\(", scope):
        args = split_args(braced(scope, m.end(), "(", ")"))
        if m.group(0).startswith("RDZ_FIELD"):
            out.append((args[1], ("member", args[1])))
            continue
        field, getter = args[0].strip('"'), args[1].lstrip("&")
        member = re.fullmatch(r"field_getter<[\w:]+, &[\w:]+::(\w+)>", getter)
        if member:
            out.append((field, ("member", member.group(1))))
        elif getter.startswith("predicate_getter<"):
            out.append((field, ("native", "bool")))
        elif getter.startswith("description_getter<"):
            out.append((field, ("native", "std::string")))
        else:
            out.append((field, ("custom", getter)))
    return out


def modules():
    """[Module] in the order start-up adds them, each filled in table order."""
    code = Code()
    classes, functions, enums = class_cells(code), function_cells(code), enum_rows()
    contents = module_contents()
    declared_classes, declared_functions = catalogue()
    out, placed = [], set()
    for mod_name, key in module_order():
        mod = Module(mod_name)
        cells, fns = contents.get(key, ([], [])) if key else ([], [])
        for cell in cells:
            placed.add(cell)
            if cell in enums:
                if enums[cell]["module"] != mod_name:
                    fail(f"enum {cell}: enum_tables.json puts it in {enums[cell]['module']}, the tree in {mod_name}")
                mod.enums.append(Enum(mod_name, enums[cell]))
            else:
                mod.classes.append(build_class(code, mod_name, *classes[cell]))
        for cell in fns:
            name, signature, entry = functions[cell]
            mod.functions.append(Callable(f"{mod_name}.{name}", signature, code.scope(entry)))
        out.append(mod)
    if sorted(c for c in declared_classes) != sorted(set(classes) | set(enums)):
        fail("catalogue.hpp and the class cells disagree")
    if sorted(declared_functions) != sorted(functions):
        fail("catalogue.hpp and the function cells disagree")
    for cell in declared_classes:
        if cell in placed:
            continue
        if cell in enums:
            fail(f"enum {cell}: in no module")
        # A class in no module (a callback's record) goes with its folder's module.
        mod = next((m for m in out if f"/{m.name}/" in str(classes[cell][2].path)), None)
        if mod is None:
            fail(f"cls_{cell} is in no module and in no module's folder")
        cls = build_class(code, mod.name, *classes[cell])
        cls.in_module = False
        mod.classes.append(cls)
    return out


# --- types in Python's terms ----------------------------------------------------------

def struct_members(path, name):
    """{member: native type} of `struct name` as the file `path` sees it."""
    for rel in includes(str(path.relative_to(ROOT))):
        text = read(rel)
        m = re.search(r"^struct " + name + r" \{", text, re.M)
        if not m:
            continue
        body, members = braced(text, m.end()), {}
        top = re.sub(r"\{[^{}]*\}", ";", body)  # inline function bodies out
        for stmt in top.split(";"):
            stmt = " ".join(stmt.split())
            decl = re.fullmatch(r"((?:const )?[\w:]+(?:<.*>)?) (\w+(?: = [^,]+)?(?:, \w+(?: = [^,]+)?)*)", stmt)
            if decl and "(" not in stmt:
                for item in decl.group(2).split(","):
                    members[item.split("=")[0].strip()] = decl.group(1)
        return members
    fail(f"struct {name}: not found in the headers of {path.relative_to(ROOT)}")


INT = re.compile(r"std::(u?)int(8|16|32|64)_t")


def int_range(native):
    unsigned, bits = INT.fullmatch(native).groups()
    bits = int(bits)
    if unsigned:
        return f"0 to {2 ** bits - 1}" if bits <= 16 else f"0 to 2**{bits} - 1"
    return f"{-2 ** (bits - 1)} to {2 ** (bits - 1) - 1}" if bits <= 16 else f"-2**{bits - 1} to 2**{bits - 1} - 1"


class Types:
    """Native types in Python's terms, with links to the module's classes."""

    def __init__(self, mods):
        self.where = {c.name: c.qualname for m in mods for c in m.classes + m.enums}

    def link(self, name):
        if name not in self.where:
            fail(f"{name}: no such class in the module")
        return f"[`{self.where[name]}`](#{anchor(self.where[name])})"

    def named(self, native):
        """The class a native type names (an enum or a record), or None."""
        last = native.split("::")[-1]
        return last if last in self.where and last[0].isupper() else None

    def param(self, native):
        """What a parameter of this native type accepts."""
        if isinstance(native, tuple):
            return self.link(native[1])
        if native == "samples":
            return "`list[float]`"
        optional = re.fullmatch(r"std::optional<(.+)>", native)
        if optional:
            return f"{self.param(optional.group(1))} or `None`"
        return self.common(native, self.param)

    def field(self, native):
        """What reading a field of this native type gives."""
        return "`bytes`" if native == "std::vector<std::uint8_t>" else self.common(native, self.field)

    def common(self, native, inner):
        vector = re.fullmatch(r"std::vector<(.+)>", native)
        if vector:
            item = inner(vector.group(1))
            m = re.fullmatch(r"`(\w+)`(?: \((.*)\))?", item)
            if m:
                return f"`list[{m.group(1)}]`" + (f" (each {m.group(2)})" if m.group(2) else "")
            return f"`list` of {item}"
        if INT.fullmatch(native):
            return f"`int` ({int_range(native)})"
        if self.named(native):
            return self.link(self.named(native))
        if native not in SCALARS:
            fail(f"no Python form for the native type {native!r}: add it to SCALARS")
        return SCALARS[native]


def anchor(qualname):
    """The page's id of a name: lower case, words joined by single hyphens."""
    return "-".join(w for w in re.split(r"[._]+", qualname.lower()) if w)


# The Python form of each native type the binder converts without a rule of its
# own (integers get their range from their width). Every converter binder.hpp
# specialises for a named type needs its row here.
SCALARS = {
    "bool": "`bool`",
    "double": "`float`",
    "float": "`float`",
    "std::string": "`str`",
    "BytesArg": "`bytes`",
    "AnyObject": "`object`",
}

# The interpreter's own text for an int that no double holds, raised by the
# float conversion (PyFloat_AsDouble) untagged; tests/python/test_reference.py
# checks it against the module.
FLOAT_OVERFLOW = "int too large to convert to float"

# What each Python form of a parameter accepts (binder.hpp, enum_map.hpp).
ACCEPTS = [
    ("`int` (a range)", "an `int`, or an object with `__index__` (a `bool`, a numpy integer); a `float` or a `str` "
                        "raises `TypeError`, a value outside the range `OverflowError`"),
    ("`float`", "a `float`, an `int`, or an object with `__float__` or `__index__`; an `int` beyond the largest "
                f"double (about ±1.8e308) raises `OverflowError` \"{FLOAT_OVERFLOW}\""),
    ("`bool`", "`True` or `False` (or a numpy bool); an `int` raises `TypeError`"),
    ("`str`", "a `str`, passed on as UTF-8: one holding a lone surrogate raises `UnicodeEncodeError`"),
    ("`bytes`", "a `bytes` object only: `bytearray` and `memoryview` raise `TypeError`"),
    ("`object`", "any object, kept as it is: a callback setter does not check that it can be called"),
    ("`list[...]`", "any sequence but a `str` (a list, a tuple, `bytes`, an array), each item converted as the "
                    "item type says; a `str`, or an iterable that is no sequence (a generator, a set), raises "
                    "`TypeError`"),
    ("... or `None`", "`None` as well; a parameter shown with a default may be left out"),
    ("an enum class", "a member of that class only: an `int`, or a member of another class, raises `TypeError`; "
                      "make a member from an int by calling the class"),
    ("another class of the module", "an instance of that class"),
]

# What the C++ does not hold, keyed by qualified name: a module, a function, a
# class (its constructor's parameters and its fields under it), a method, an
# enum. "name.param" is a parameter; "name()" is what a callable returns or
# resolves to, wherever the code does not say it (the code says `None` and
# `()`). A key may be a pattern (`*`, `?`, `[...]`) for names that share one
# meaning: a name's own key wins, and two patterns that fit one name fail.
# <<fact>> stands for a number or default that facts() draws from the C++.
# What a TCP start waits for after a reconnect, and a start on a live connection.
TCP_HANDOVER = (", and after a reconnect once everything the previous connection received has been handled: its "
                "messages all come before the new connection's. While the connection is up a start changes nothing "
                "but its warning (the parser it is given is not fed) and resolves as the start that connected does: "
                "once that is done, at once when it was. A start cancelled while it waits leaves the connection up "
                "and fed, and changes nothing about when the next start resolves; commands go out meanwhile")

TEXT = {
    # --- ra_duvuvi_zaz ---
    "ra_duvuvi_zaz": "Signal processing, the frame parser, the TCP and serial streams, and the callbacks that every "
                     "device family shares.",
    "ra_duvuvi_zaz.get_bytes": "A diagnostic: logs the length of one EEG sample block (INFO) and returns a fixed text.",
    "ra_duvuvi_zaz.get_bytes()": "`str`, the same text on every call",
    "ra_duvuvi_zaz.apply_downsampling": "Cuts `data` into whole windows of `window_size` samples and reduces each to "
                                        "one value by `operation` (`Extremes`: two, the minimum then the maximum); "
                                        "the samples after the last whole window are dropped.",
    "ra_duvuvi_zaz.apply_downsampling()": "`list[float]`: one value per window, two for `Extremes`",
    "ra_duvuvi_zaz.apply_downsampling.data": "the samples",
    "ra_duvuvi_zaz.apply_downsampling.window_size": "samples per window, 1 or more",
    "ra_duvuvi_zaz.apply_downsampling.operation": "what a window becomes: its mean, median (of an even window the "
                                                  "mean of the middle two; a NaN counts as above every number, so "
                                                  "`[nan, 1, 2]` gives 2.0 and `[nan, 1]` nan), maximum, minimum, "
                                                  "sum, first or last sample, or its extremes",
    "ra_duvuvi_zaz.set_env_noise_filter_cfg": "Chooses the mains frequency that `remove_env_noise` removes and "
                                              "designs, for the sampling rate `fs`, every channel's mains band-stops "
                                              "and the lead-off check's <<impedance_band>> Hz band-passes (those of "
                                              "`wendle.apply_impendance_filter` and of the cap's impedance check), "
                                              "starting them from rest. Until the first call: `<<default_noise>>` at "
                                              "<<default_rate>> Hz. A refused `fs` changes nothing.",
    "ra_duvuvi_zaz.set_env_noise_filter_cfg.noise_type": "the mains frequency removed: 50 Hz, 60 Hz or both",
    "ra_duvuvi_zaz.set_env_noise_filter_cfg.fs": "the sampling rate in Hz; while the cap's lead-off check runs, the "
                                                 "cap's own rate",
    "ra_duvuvi_zaz.remove_env_noise": "Removes mains noise from one channel's samples with that channel's band-stop "
                                      "filters (<<notch50_band>> Hz, <<notch60_band>> Hz or both, as "
                                      "`set_env_noise_filter_cfg` chose), which keep their state from one call to the "
                                      "next: a signal filtered in chunks comes out as the signal filtered whole.",
    "ra_duvuvi_zaz.remove_env_noise()": "`list[float]`: one output per sample",
    "ra_duvuvi_zaz.remove_env_noise.data": "the channel's samples",
    "ra_duvuvi_zaz.remove_env_noise.channel": "the channel, 0 to <<last_channel>>; each has filters of its own",
    "ra_duvuvi_zaz.available_usb_ports": "Lists the USB serial ports with this USB vendor and product id.",
    "ra_duvuvi_zaz.available_usb_ports()": "`bytes`: a JSON array of objects with the key `port_name` (`[]` when none)",
    "ra_duvuvi_zaz.available_usb_ports.vid": "the USB vendor id (0x0403, say)",
    "ra_duvuvi_zaz.available_usb_ports.pid": "the USB product id",
    "ra_duvuvi_zaz.set_msg_resp_callback": "Sets the message-response callable, called as `func(device_id, "
                                           "json_text)`, two `str`, with every cap or kit message that no buffer "
                                           "takes (replies to requests, a cap's Bluetooth LE answers fed to a "
                                           "parser), on its own delivery thread; an exception it raises is dropped.",
    "ra_duvuvi_zaz.set_eeg_data_callback": "Stores `func`; nothing calls it (read `wendle.get_eeg_buffer`).",
    "ra_duvuvi_zaz.set_imu_data_callback": "Stores `func`; nothing calls it (read `wendle.get_imu_buffer`).",
    "ra_duvuvi_zaz.set_imp_data_callback": "Sets the impedance callable, called as `func(chip, impedances)` with each "
                                           "chip's lead-off result, `chip` an `int` 1 to 4 and `impedances` a list "
                                           "of <<block_channels>> floats in kilo-ohms, on its own delivery thread. "
                                           "Only the measured chip's eight, indexes 8 (chip - 1) to 8 chip - 1, are "
                                           "that measurement; each start sets all to 0.0, and the others hold 0.0 "
                                           "until their chip is measured in the check, then its last result. "
                                           "`wendle.WendleClient.stop_leadoff_check` empties it.",
    "*.set_*_callback.func": "the callable, replacing the one set before",
    "ra_duvuvi_zaz.MessageParser": "Decodes the framed messages of one device from byte chunks cut anywhere, skipping "
                                   "garbage and frames with a bad checksum, and publishes them to its dispatch: "
                                   "cap and kit samples go to their buffers, every other cap or kit message to "
                                   "the message-response callable; a hand's message (`Orvex`) is logged at INFO "
                                   "under `ra_duvuvi_zaz.proto.enums` (\"Received message, device_id: ...\") and "
                                   "goes nowhere else. The dispatch starts with `start_message_stream` or "
                                   "with a transport's `start_data_stream`, and every start shares it: each message "
                                   "is handled once, however many starts there were.",
    "ra_duvuvi_zaz.MessageParser.device_id": "the device's name, handed to the message-response callable with each of "
                                             "its messages",
    "ra_duvuvi_zaz.MessageParser.msg_type": "the family whose frames it decodes: `Orvex`, `Wendle` or `Pasko` (a "
                                            "parser of another family decodes nothing)",
    "ra_duvuvi_zaz.MessageParser.receive_data": "Feeds received bytes; the messages they complete are published "
                                                "during the call. Parse problems are logged, never raised.",
    "ra_duvuvi_zaz.MessageParser.receive_data.data": "the next bytes received, cut anywhere",
    "ra_duvuvi_zaz.MessageParser.start_message_stream": "Starts the parser's dispatch, which sees every message "
                                                        "published from the call on, or joins the one running (an "
                                                        "earlier start's, a transport's), and keeps it running while "
                                                        "the parser lives; each message is handled once. A dispatch "
                                                        "that only transports started ends once their connections "
                                                        "or ports have ended and their data are handled: what "
                                                        "`receive_data` feeds after that is handed on only if "
                                                        "`start_message_stream` was called.",
    "ra_duvuvi_zaz.MessageStream": "An asynchronous iterator over a parser's decoded messages (`async for message in "
                                   "stream`). The module has the class, but no call of the module returns one, "
                                   "so a program never holds one: a parser's messages reach it through the "
                                   "message-response callable and the buffers.",
    "ra_duvuvi_zaz.MessageStream.__anext__": "The next message; the iteration ends only by an exception.",
    "ra_duvuvi_zaz.MessageStream.__anext__()": "`bytes`: the message's JSON text; `RuntimeError` once the parser and "
                                               "its copies are gone, or after the stream fell more than "
                                               "<<lag_messages>> messages behind",
    "ra_duvuvi_zaz.PyTcpClient": "A TCP connection to a device: streams what it receives into a parser and writes raw "
                                 "bytes. Making one connects nothing; `start_data_stream` connects.",
    "*.addr": "the peer's IP address, an IPv4 (\"192.168.4.1\") or IPv6 (\"::1\") literal: no host name, no brackets, "
              "no port",
    "*.port": "the peer's TCP port",
    "*.start_data_stream.py_parser": "the parser that decodes the stream, made for the device's family; a copy of it "
                                     "is fed",
    "ra_duvuvi_zaz.PyTcpClient.start_data_stream": "Starts `py_parser`'s dispatch (unless it runs; one it starts "
                                                   "ends with the connection), connects and feeds everything "
                                                   "received to a copy of the parser; resolves once connected"
                                                   + TCP_HANDOVER + ".",
    "*.send_command": "Writes `data` to the connection as it is, without framing, after the writes called before it.",
    "ra_duvuvi_zaz.PyTcpClient.send_command()": "`int`: `msg_id`, once written (the id is only logged, never sent)",
    "wendle.WendleClient.send_command()": "`int`: `msg_id`, once written",
    "*.send_command.msg_id": "a number of the caller's, handed back",
    "*.send_command.data": "the bytes to write",
    "ra_duvuvi_zaz.PyTcpStream": "An asynchronous iterator over the chunks a connection receives. The module has "
                                 "the class, but no call of the module returns one, so a program never holds one: "
                                 "a connection's bytes reach it through the parser its `start_data_stream` feeds.",
    "ra_duvuvi_zaz.PyTcpStream.__anext__": "The next chunk; the iteration ends only by an exception.",
    "ra_duvuvi_zaz.PyTcpStream.__anext__()": "`bytes`: the chunk as one read gave it; `RuntimeError` once the "
                                             "connection's channel ends",
    "ra_duvuvi_zaz.PySerialStream": "A serial port, streamed into a parser; writes raw bytes. Making one opens "
                                    "nothing; `start_data_stream` opens the port.",
    "*.port_name": "the serial port's device path (\"/dev/ttyUSB0\")",
    "ra_duvuvi_zaz.PySerialStream.baudrate": "the line rate in bit/s",
    "ra_duvuvi_zaz.PySerialStream.write_data": "Writes `data` whole, after the writes called before it; resolves once "
                                               "written, or raises `RuntimeError` \"Failed to write to serial port: "
                                               "...\" when it was not (no stream started, the port gone).",
    "ra_duvuvi_zaz.PySerialStream.write_data.data": "the bytes to write (a `bytes` or `bytearray` serves)",
    "*.start_data_stream": "Starts `py_parser`'s dispatch (unless it runs; one it starts ends with the port), "
                           "opens the port (raw 8N1, held exclusively) and feeds everything read to a copy of the "
                           "parser; resolves once the port is open, and once everything the port this object "
                           "opened before read has been handled: its messages all come before the new port's; "
                           "writes go out on the new port meanwhile. While the stream of the port this object "
                           "opened before still runs (the same device, or another one its name now points to), a "
                           "start opens nothing and raises `RuntimeError` \"Failed to open serial port: cannot "
                           "open <port>: this object's data stream on the port it opened before still runs\"; "
                           "that stream and the object's writes go on. Another object's start on a port that is "
                           "open raises \"Failed to open serial port: cannot open <port>: port is busy (held open "
                           "elsewhere)\".",
    "ra_duvuvi_zaz.LowPassFilter": "A second-order Butterworth low-pass filter.",
    "ra_duvuvi_zaz.HighPassFilter": "A second-order Butterworth high-pass filter.",
    "ra_duvuvi_zaz.BandPassFilter": "A fourth-order Butterworth band-pass filter.",
    "ra_duvuvi_zaz.BandStopFilter": "A fourth-order Butterworth band-stop filter.",
    "ra_duvuvi_zaz.*Filter.fs": "the sampling rate in Hz",
    "ra_duvuvi_zaz.LowPassFilter.fl": "the cut-off (half-power) frequency in Hz, below fs / 2",
    "ra_duvuvi_zaz.HighPassFilter.fu": "the cut-off (half-power) frequency in Hz, below fs / 2",
    "ra_duvuvi_zaz.Band*Filter.fl": "the lower half-power frequency in Hz, below `fu`",
    "ra_duvuvi_zaz.Band*Filter.fu": "the upper half-power frequency in Hz, below fs / 2",
    "ra_duvuvi_zaz.*Filter.filter": "Filters the samples from the state the last call left: chunks come out as the "
                                    "signal filtered whole.",
    "ra_duvuvi_zaz.*Filter.filter()": "`list[float]`: one output per sample",
    "ra_duvuvi_zaz.*Filter.filter.iter": "the samples",
    "ra_duvuvi_zaz.*Filter.a": "the output gain",
    "ra_duvuvi_zaz.*Filter.d?": "a feedback coefficient",
    "ra_duvuvi_zaz.*Filter.w0": "the delay line's intermediate value of the last sample filtered (0.0 before the "
                                "first), always equal to `w1`",
    "ra_duvuvi_zaz.*Filter.w[1-4]": "an intermediate value the next sample reads: `w1` the last sample's (so equal to "
                                    "`w0`), `w2` the one before it, and so on",
    "ra_duvuvi_zaz.BandStopFilter.[rs]": "a numerator term",
    "ra_duvuvi_zaz.LogLevel": "The levels of the module's log records, most severe first. No call takes or returns "
                              "one: the records go to Python's `logging`.",
    "ra_duvuvi_zaz.MsgType": "A device family, the frames a `MessageParser` decodes: `Orvex` the hand, `Wendle` the "
                             "cap, `Pasko` the kit; the others decode nothing.",
    "ra_duvuvi_zaz.NoiseTypes": "The mains frequency that `set_env_noise_filter_cfg` has removed: 50 Hz, 60 Hz or "
                                "both.",
    "ra_duvuvi_zaz.DownsamplingOperations": "How `apply_downsampling` reduces a window.",
    # --- ble ---
    "ble": "Bluetooth LE, through BlueZ: scanning, connecting, and the callables that report what happens. Each kind "
           "of report has its own delivery thread, each peripheral's reports come in order, and an exception a "
           "callable raises is logged.",
    "ble.init_adapter": "Takes BlueZ's first adapter as the central. Without a bus or an adapter it resolves all the "
                        "same, without a word; `connect` then logs \"No central adapter available.\"",
    "ble.start_scan": "Starts scanning (while a scan runs, nothing is sent); what is seen reaches the scan-result and "
                      "device-discovered callables. `RuntimeError` \"Failed to start scan: ...\" when BlueZ refuses.",
    "ble.start_scan.with_uuids": "service UUID texts: only devices advertising one of them are reported; `None` or "
                                 "empty: all. A text that is no UUID fails the awaitable with `AsyncPanic`",
    "ble.stop_scan": "Stops the scan (with none running, nothing is sent). `RuntimeError` \"Failed to stop scan: "
                     "...\" when BlueZ refuses.",
    "ble.connect": "Connects the peripheral, sets up its services and notifications and reads its device information; "
                   "resolves after its reports ran (`Connecting`, the device information, `Connected`), or raises "
                   "`RuntimeError` \"Failed to connect to peripheral: ...\" when the link stays down.",
    "ble.disconnect": "Disconnects the peripheral; `RuntimeError` \"Failed to disconnect from peripheral: ...\" only "
                      "when BlueZ refused and the link is still up.",
    "ble.*connect.id": "the peripheral's Bluetooth address, \"A4:C1:38:0B:7E:22\", as the scan reports it",
    "ble.set_adapter_state_callback": "Stores `func`; nothing calls it (the adapter's state changes are only logged).",
    "ble.set_device_discovered_callback": "Sets the callable called as `func(id, result)`, `result` a `ScanResult`, "
                                          "for each device that appears while a scan runs (name and RSSI only).",
    "ble.set_scan_result_callback": "Sets the callable called as `func(id, result)`, `result` a `ScanResult`, for "
                                    "each advertisement with manufacturer data seen while a scan runs.",
    "ble.set_connection_state_callback": "Sets the callable called as `func(id, state)` with each change of a "
                                         "peripheral's link, `state` an `int` equal to a `ConnectionState` member.",
    "ble.set_received_data_callback": "Sets the callable called as `func(id, data)` with each notification of a "
                                      "connected peripheral's data characteristic, `data` the value as `bytes`.",
    "ble.set_battery_level_callback": "Sets the callable called as `func(id, level)` with each Battery Level "
                                      "notification of a connected peripheral, `level` an `int` in percent.",
    "ble.set_device_info_callback": "Sets the callable called as `func(id, info)`, `info` a `BLEDeviceInfo`, once per "
                                    "connection, with the device information read.",
    "ble.ScanResult": "A device seen during a scan, handed to the scan-result and device-discovered callables; no "
                      "module holds the class.",
    "ble.ScanResult.id": "the peripheral's Bluetooth address, \"A4:C1:38:0B:7E:22\"",
    "ble.ScanResult.name": "the advertised name, \"N/A\" when it has none",
    "ble.ScanResult.rssi": "the received signal strength in dBm, as the adapter reports it (0 when it does not)",
    "ble.ScanResult.is_in_pairing_mode": "whether the device's manufacturer data say it is in pairing mode (`False` "
                                         "for a device-discovered report)",
    "ble.ScanResult.battery_level": "the battery level in the device's manufacturer data (0 when it has none, and in "
                                    "a device-discovered report)",
    "ble.BLEDeviceInfo": "A connected peripheral's device information, handed to the device-info callable; no module "
                         "holds the class. A text the device does not have is \"\".",
    "ble.BLEDeviceInfo.manufacturer": "the manufacturer name",
    "ble.BLEDeviceInfo.model": "the model number",
    "ble.BLEDeviceInfo.serial": "the serial number",
    "ble.BLEDeviceInfo.hardware": "the hardware revision",
    "ble.BLEDeviceInfo.firmware": "the firmware revision",
    "ble.CentralAdapterState": "The central adapter's state. Nothing reports it (the adapter-state callable is never "
                               "called).",
    "ble.ConnectionState": "A peripheral's link state, as the connection-state callable reports it: an `int` equal to "
                           "a member (`ble.ConnectionState(state)` gives the member).",
    # --- wendle ---
    "wendle": "The EEG cap: its TCP client, discovery by mDNS, configuration over Bluetooth LE, and the process-wide "
              "sample buffers and signal functions.",
    "wendle.start_scan": "Browses mDNS for caps (\"_velmora-eeg._tcp.local.\") and resolves with the first that "
                         "matches; with no cap it waits for ever, so bound it with `asyncio.wait_for`.",
    "wendle.start_scan()": "`tuple[str, int]`: the cap's address and port, ready for `WendleClient(addr, port)`",
    "wendle.start_scan.with_sn": "the serial number wanted, equal to the value of the cap's TXT key `sn` (the key in "
                                 "any letter case); a cap announcing no `sn` matches too. `None`: any cap",
    "wendle.stop_scan": "Ends the browsing; scans still waiting fail with `RuntimeError`.",
    "wendle.set_eeg_buffer_cfg": "Sets how many EEG rows the buffer keeps, the newest (<<cap_buffer_len>> until set); "
                                 "a buffer longer than that is cut at the next arrival.",
    "wendle.set_eeg_buffer_cfg.eeg_buffer_len": "rows kept (0 keeps none)",
    "wendle.set_imu_buffer_cfg": "Sets how many IMU rows the buffer keeps, the newest (<<cap_buffer_len>> until set); "
                                 "a buffer longer than that is cut at the next arrival.",
    "wendle.set_imu_buffer_cfg.imu_buffer_len": "rows kept (0 keeps none)",
    "wendle.clear_eeg_buffer": "Empties the EEG buffer.",
    "wendle.clear_imu_buffer": "Empties the IMU buffer.",
    "wendle.clear_imp_eeg_buffers": "Empties the blocks the lead-off check gathered for its chips' next results.",
    "wendle.get_eeg_buffer": "Takes the newest `take` EEG rows out of the buffer, oldest first; the older rows stay "
                             "for a later call unless `clean`.",
    "wendle.get_eeg_buffer()": "`list[list[float]]`: rows `[sequence number, ch1, ..., ch<<block_channels>>]`, the "
                               "channels in microvolts, chip 1's eight first, decoded with the gain the cap last "
                               "reported (a block of another length than <<block_bytes>> bytes: its sequence number "
                               "alone)",
    "*.get_*_buffer.take": "how many of the newest rows to take",
    "*.get_*_buffer.clean": "`True`: drop the rows not taken as well",
    "wendle.get_imu_buffer": "Takes the newest `take` IMU rows out of the buffer, oldest first; the older rows stay "
                             "for a later call unless `clean`.",
    "wendle.get_imu_buffer()": "`list[list[float]]`: rows `[timestamp, accel x, y, z, gyro x, y, z, mag x, y, z]`, "
                               "each vector only when the cap sent it (1, 4, 7 or 10 values), the timestamp exact "
                               "(as the cap sent it), the vectors in single precision",
    "wendle.parse_eeg_data": "Decodes one EEG block: 36 big-endian 24-bit words, four chips of a status word and "
                             "eight channels each. A block of another length is logged (ERROR) and gives `[]`.",
    "wendle.parse_eeg_data()": "`list[float]`: the <<block_channels>> channels in microvolts, chip 1's eight first",
    "wendle.parse_eeg_data.data": "the block, <<block_bytes>> bytes as the cap sends it",
    "wendle.parse_eeg_data.gain": "the gain the block was measured with (`GAIN_NONE` decodes as 6)",
    "wendle.calculate_fft_data": "The amplitude spectrum of one channel's samples, below <<fft_limit>> Hz.",
    "wendle.calculate_fft_data()": "`tuple[list[float], list[float]]`: frequencies in Hz, bin k at k fs / n for k "
                                   "from 1 to floor(n / 2) - 1 while below <<fft_limit>> Hz, and each bin's magnitude "
                                   "divided by fs / 2",
    "wendle.calculate_fft_data.data": "the samples, n of them",
    "wendle.calculate_fft_data.fs": "the sampling rate in Hz",
    "wendle.apply_impendance_filter": "Runs the channel's <<impedance_band>> Hz band-pass, the one the cap's lead-off "
                                      "check uses (designed by `set_env_noise_filter_cfg`); its state carries over "
                                      "between calls and the check's.",
    "wendle.apply_impendance_filter()": "`list[float]`: one output per sample",
    "wendle.apply_impendance_filter.data": "the channel's samples",
    "wendle.apply_impendance_filter.channel": "the channel, 0 to <<last_channel>>",
    "wendle.get_ble_device_info": "Asks the cap over Bluetooth LE for its model and serial number.",
    "wendle.get_wifi_config": "Asks the cap over Bluetooth LE for its Wi-Fi settings.",
    "wendle.get_wifi_status": "Asks the cap over Bluetooth LE for its Wi-Fi status.",
    "wendle.set_ble_device_info": "Sets the model and serial number the cap reports.",
    "wendle.set_wifi_config": "Sets the cap's Wi-Fi network.",
    "wendle.[gs]et_*()": "`int`: the request id, once the request is written whole; the answer reaches the "
                         "message-response callable as `{\"Ble2App\": ...}` with that `msgId` once its notification "
                         "is fed to a `Wendle` parser. `RuntimeError` \"Write value process failed: ...\" when the "
                         "request was not written (no adapter: logged, and it resolves all the same)",
    "wendle.[gs]et_*.id": "the cap's Bluetooth address, connected with `ble.connect`",
    "wendle.set_ble_device_info.model": "the model text",
    "wendle.set_ble_device_info.sn": "the serial number text",
    "wendle.set_wifi_config.enable": "the 40 MHz band: `True` on, `False` off",
    "wendle.set_wifi_config.security": "the network's security",
    "wendle.set_wifi_config.ssid": "the network's name",
    "wendle.set_wifi_config.password": "the network's password (never logged)",
    "wendle.WendleClient": "The cap's TCP client. Making one connects nothing: `start_data_stream` connects, and the "
                           "commands work only after it. Each command resolves to its request id once the request is "
                           "written; the cap's reply comes later, as JSON to the message-response callable "
                           "(`{\"Mcu2App\": {\"msgId\": ...}}`). There is no close.",
    "wendle.WendleClient.start_data_stream": "Starts `py_parser`'s dispatch (unless it runs; one it starts ends "
                                             "with the connection), connects and feeds everything received to a "
                                             "copy of the parser; resolves once connected" + TCP_HANDOVER + ". "
                                             "A reported EEG configuration is kept: its gain decodes the EEG "
                                             "buffer.",
    "wendle.WendleClient.*()": "`int`: the request id, once the request is written; `RuntimeError` \"Failed to send "
                               "command to TCP server: ...\" when it cannot be (not connected, connection lost)",
    "wendle.WendleClient.get_device_info": "Asks for the cap's device information.",
    "wendle.WendleClient.start_leadoff_check": "Starts an impedance check of chip 1 (with `loop_check`, of chips 1, "
                                               "2, 3, 4, 1, ... in turn): each chip's result reaches the impedance "
                                               "callable (`set_imp_data_callback`), set before the start. The check "
                                               "filters with the filters `set_env_noise_filter_cfg` designed, so give "
                                               "that the cap's sampling rate first: a result covers one second of "
                                               "blocks at that rate (<<leadoff_highest_rate>> blocks above "
                                               "<<leadoff_highest_rate>> Hz).",
    "wendle.WendleClient.start_leadoff_check()": "`int`: the id of the check's start request, once written",
    "wendle.WendleClient.start_leadoff_check.loop_check": "`True`: measure the four chips in turn until stopped",
    "wendle.WendleClient.start_leadoff_check.freq": "the excitation's frequency",
    "wendle.WendleClient.start_leadoff_check.current": "the excitation's current",
    "wendle.WendleClient.stop_leadoff_check": "Ends the check at once: tells the cap to stop streaming, empties the "
                                              "impedance callable and drops the results still waiting for it.",
    "wendle.WendleClient.start_eeg_stream": "Starts the EEG stream; its rows reach `get_eeg_buffer`.",
    "wendle.WendleClient.stop_eeg_stream": "Stops the EEG stream.",
    "wendle.WendleClient.start_imu_stream": "Starts the IMU stream; its rows reach `get_imu_buffer`.",
    "wendle.WendleClient.stop_imu_stream": "Stops the IMU stream.",
    "wendle.WendleClient.get_eeg_config": "Asks for the EEG configuration, the lead-off configuration and the mode.",
    "wendle.WendleClient.get_imu_config": "Asks for the IMU configuration.",
    "wendle.WendleClient.set_eeg_config": "Sets the EEG sampling rate, gain and signal source; it also stops EEG "
                                          "streaming (`start_eeg_stream` starts it again).",
    "wendle.WendleClient.set_eeg_config.fs": "the EEG sampling rate",
    "wendle.WendleClient.set_eeg_config.gain": "the amplifier gain",
    "wendle.WendleClient.set_eeg_config.signal": "what the channels measure",
    "wendle.WendleClient.set_imu_config": "Sets the IMU sampling rate.",
    "wendle.WendleClient.set_imu_config.fs": "the IMU sampling rate",
    "wendle.EegSampleRate": "The cap's EEG sampling rate, in Hz as the names say (`set_eeg_config`).",
    "wendle.EegSignalGain": "The cap's EEG amplifier gain, as the names say (`set_eeg_config`, `parse_eeg_data`): the "
                            "value is the gain's place, not the gain. `GAIN_NONE` decodes as 6.",
    "wendle.EegSignalSource": "What the cap's EEG channels measure (`set_eeg_config`): the electrodes (`NORMAL`), "
                              "their inputs shorted (`SHORTED`), `MVDD`, or the cap's test signal.",
    "wendle.ImuSampleRate": "The cap's IMU sampling rate, in Hz as the names say (`set_imu_config`).",
    "wendle.WiFiSecurity": "The security of the cap's Wi-Fi network (`set_wifi_config`).",
    "wendle.LeadOffChip": "One of the cap's four amplifier chips, eight channels each. No call takes or returns one: "
                          "the impedance callable gets the chip as an `int`.",
    "wendle.LeadOffFreq": "The frequency of a lead-off check's excitation (`start_leadoff_check`): DC, AC at 7.8 Hz "
                          "or 31.2 Hz, or `AcFdr4`, the cap's own AC setting.",
    "wendle.LeadOffCurrent": "The current of a lead-off check's excitation (`start_leadoff_check`): 6 nA, 24 nA, 6 uA "
                             "or 24 uA.",
    # --- pasko ---
    "pasko": "The education kit: its client over one serial port, and three process-wide sample buffers that every "
             "kit shares.",
    "pasko.pasko_set_afe_buffer_cfg": "Sets how many AFE rows the buffer keeps, the newest (<<kit_buffer_len>> until "
                                      "set); a buffer longer than that is cut at the next arrival.",
    "pasko.pasko_set_afe_buffer_cfg.buff_len": "rows kept (0 keeps none)",
    "pasko.pasko_set_imu_buffer_cfg": "Sets how many IMU rows the buffer keeps, the newest (<<kit_buffer_len>> until "
                                      "set); a buffer longer than that is cut at the next arrival.",
    "pasko.pasko_set_imu_buffer_cfg.imu_buffer_len": "rows kept (0 keeps none)",
    "pasko.pasko_set_mag_buffer_cfg": "Sets how many magnetometer rows the buffer keeps, the newest "
                                      "(<<kit_buffer_len>> until set); a buffer longer than that is cut at the next "
                                      "arrival.",
    "pasko.pasko_set_mag_buffer_cfg.mag_buffer_len": "rows kept (0 keeps none)",
    "pasko.pasko_clear_afe_buffer": "Empties the AFE buffer.",
    "pasko.pasko_clear_imu_buffer": "Empties the IMU buffer.",
    "pasko.pasko_clear_mag_buffer": "Empties the magnetometer buffer.",
    "pasko.get_*_buffer": "Takes the newest `take` rows out of the buffer, oldest first; the older rows stay for a "
                          "later call unless `clean`.",
    "pasko.get_afe_buffer()": "`list[list[float]]`: rows `[seq, lead_off_bits, sample, ...]`, the samples in "
                              "microvolts, channel by channel in channel order, each channel's samples together "
                              "(`[seq, lead_off_bits, ch1 s1, ch1 s2, ch2 s1, ch2 s2]` for two samples of channels "
                              "1 and 2); no value says how many samples a channel has: with c channels on, each "
                              "has (len(row) - 2) / c",
    "pasko.get_imu_buffer()": "`list[list[int]]`: rows of `seq`, then the report's accelerometer samples, then its "
                              "gyroscope samples, each an x, y, z triple of raw signed 16-bit values (`[seq, acc x, "
                              "y, z, gyro x, y, z]` for one sample of each); `seq` is the sequence number whole, as "
                              "in the AFE rows",
    "pasko.get_mag_buffer()": "`list[list[int]]`: rows of `seq`, then one x, y, z triple of raw signed 16-bit values "
                              "per magnetometer sample; `seq` as in the IMU rows",
    "pasko.PyPaskoDevice": "The kit (its dongle and its sensor) on one serial port. Making one opens nothing: "
                           "`start_data_stream` opens the port. Each request resolves once written, or raises "
                           "`RuntimeError` \"Failed to write to serial port: ...\" when it was not (no stream "
                           "started, the kit gone); replies reach the message-response callable as JSON "
                           "(`{\"Dongle2App\": ...}`), samples the buffers.",
    "pasko.PyPaskoDevice.baudrate": "the line rate in bit/s (115200)",
    "pasko.PyPaskoDevice.get_dongle_info": "Asks the dongle for its device information.",
    "pasko.PyPaskoDevice.get_dongle_pair_stat": "Asks the dongle for its pairing state.",
    "pasko.PyPaskoDevice.get_dongle_pair_cfg": "Asks the dongle for its pairing configuration.",
    "pasko.PyPaskoDevice.get_device_info": "Asks the sensor for its device information.",
    "pasko.PyPaskoDevice.get_port_stat": "Asks the sensor for the state of its ports (and logs the request's bytes, "
                                         "INFO).",
    "pasko.PyPaskoDevice.get_sensor_cfg": "Asks the sensor for its configuration.",
    "pasko.PyPaskoDevice.start_sensor_data_stream": "Starts the sensor's sample reports; they fill the buffers.",
    "pasko.PyPaskoDevice.stop_sensor_data_stream": "Stops the sensor's sample reports.",
    "pasko.PyPaskoDevice.set_afe_config": "Sets the AFE sampling rate and the AFE channels that are on.",
    "pasko.PyPaskoDevice.set_afe_config.fs": "the AFE sampling rate",
    "pasko.PyPaskoDevice.set_afe_config.channel_bits": "one bit per channel, bit 0 channel 1 (0xFF: channels 1 to 8)",
    "pasko.PyPaskoDevice.set_imu_config": "Sets the IMU sampling rate.",
    "pasko.PyPaskoDevice.set_imu_config.fs": "the IMU sampling rate",
    "pasko.SamplingRate": "A kit sampling rate, in Hz as the names say. No call takes or returns one.",
    "pasko.AfeSampleRate": "The kit's AFE sampling rate, in Hz as the names say (`set_afe_config`).",
    "pasko.PaskoImuSampleRate": "The kit's IMU sampling rate, in Hz as the names say (`set_imu_config`).",
    "pasko.MagSampleRate": "A kit magnetometer sampling rate, in Hz as the names say. No call takes or returns one.",
    "pasko.CtrlBoxPort": "A port of the kit's control box, A to F. No call takes or returns one.",
    # --- armband ---
    "armband": "Empty: it holds nothing.",
    # --- orvex ---
    "orvex": "The robotic hand, over Modbus RTU on an RS-485 line: the firmware type, the client, the value records, "
             "the enums and the register maps. Raw register values throughout: nothing is scaled.",
    "orvex.init_config": "Sets the hands' firmware type for the process (`<<default_fw_type>>` until called): one "
                         "type for every client and every line, which each call reads when it starts to run, not "
                         "when it is made; it decides the call's register map and an upgrade's path ([hands of both "
                         "generations](GUIDE.md#orvex-the-hand)). Logs the module's version and the type (INFO).",
    "orvex.init_config.fw_type": "the firmware type of the hands",
    "orvex.modbus_open": "Opens the line's serial port and makes a hand client on it.",
    "orvex.modbus_open()": "a new [`orvex.PyModbusClient`](#orvex-pymodbusclient); `RuntimeError` \"Failed to open "
                           "Modbus context: ...\" when the port cannot be opened",
    "orvex.*.baudrate": "the line rate",
    "orvex.PyModbusClient.baudrate": "the line rate in bit/s (an `int`, not a `Baudrate`)",
    "orvex.*.slave_id": "the hand's Modbus slave id on the line",
    "orvex.modbus_close": "Closes the client's port, once the calls made before it are done; each later call of the "
                          "client fails at once.",
    "orvex.modbus_close.client": "the client",
    "orvex.list_available_ports": "Lists the attached USB serial adapters that hands are shipped with.",
    "orvex.list_available_ports()": "`bytes`: a JSON array of objects with the key `port_name` (`[]` when none)",
    "orvex.PyModbusClient": "The hand client on one RS-485 line. Each method takes the hand's `slave_id` first, so "
                            "one client drives several hands. Calling the class opens the port at once, on the "
                            "calling thread; `orvex.modbus_open` opens it in its awaitable.",
    "orvex.SerialPortCfg": "A hand's bus settings (`get_serialport_cfg`).",
    "orvex.SerialPortCfg.baudrate": "the hand's line rate",
    "orvex.DeviceInfo": "A hand's identity (`get_device_info`).",
    "orvex.DeviceInfo.sku_type": "the hand's model and side",
    "orvex.DeviceInfo.serial_number": "the serial number",
    "orvex.DeviceInfo.firmware_version": "the firmware version",
    "orvex.MotorStatusData": "The six finger motors, thumb first (`get_motor_status`): the registers of "
                             "`get_finger_positions`, `get_finger_speeds`, `get_finger_currents` and "
                             "`get_motor_state` in one read, each kept in one byte. A register that does not fit "
                             "its field fails the read (`RuntimeError` \"Error getting finger status: position "
                             "1000 of Thumb does not fit in one byte (0 to 255)\"); nothing is cut. Where values "
                             "can pass a byte (positions in the `Physical` unit mode, say), read the three lists "
                             "instead: they give the registers whole.",
    "orvex.MotorStatusData.positions": "each finger's position register, as the hand gives it (on V2 in its unit mode)",
    "orvex.MotorStatusData.speeds": "each finger's speed register, signed, as the hand gives it",
    "orvex.MotorStatusData.currents": "each finger's current register, signed, as the hand gives it",
    "orvex.MotorStatusData.states": "each motor's state; the constructor takes the codes, a code above 3 reading as "
                                    "`Turbo`; `get_motor_status` reads the code from its register's low byte",
    "orvex.MotorStatusData.is_idle": "six currents, all 0, and six states, all `Idle`",
    "orvex.MotorStatusData.is_opened": "every position is 0 (`True` for no positions)",
    "orvex.MotorStatusData.is_closed": "every position is at or past its finger's closed limit: the fixed numbers "
                                       "<<closed_limits>>, thumb first, not the hand's own limits "
                                       "(`get_finger_max_position`); entries after the sixth are not looked at, "
                                       "and no positions give `True`",
    "orvex.TouchSensorStatus": "One touch sensor's readings, raw. `get_touch_sensor_status` gives five, the thumb's, "
                               "the index's, the middle's, the ring's and the pinky's, read at once from the 69 input "
                               "registers at 4000. Each field comes from the register of the V1 map that bears its "
                               "name ([`RegisterAddressV1`](#orvex-registeraddressv1): `GetIndexNormalForce1` at 4009, "
                               "`GetIndexSelfProximity1` at 4018 and so on), a 32-bit proximity from that register "
                               "and the next, high word first. The index, the middle and the ring fill every field; "
                               "the thumb and the pinky have no `normal_force3`, `tangential_force3`, "
                               "`tangential_direction3`, `self_proximity2` or `mutual_proximity`, which read 0: the "
                               "pinky's `mutual_proximity` too, though the map lists a `GetPinkyMutualProximity1` at "
                               "4065.",
    "orvex.TouchSensorStatus.normal_force?": "a normal force",
    "orvex.TouchSensorStatus.tangential_force?": "a tangential force",
    "orvex.TouchSensorStatus.tangential_direction?": "a tangential force's direction",
    "orvex.TouchSensorStatus.self_proximity?": "a self-capacitance proximity",
    "orvex.TouchSensorStatus.mutual_proximity": "the mutual-capacitance proximity",
    "orvex.TouchSensorStatus.status": "the sensor's status: 0 normal, 1 abnormal",
    "orvex.TouchSensorStatus.is_normal": "`status` is 0",
    "orvex.TouchSensorStatus.is_abnormal": "`status` is 1",
    "orvex.TouchRawData": "The touch sensors' raw channels, per finger (`get_touch_sensor_raw_data`), read at once "
                          "from the 94 input registers at 4300: 7 values of the thumb, 11 of the index, 11 of the "
                          "middle, 11 of the ring and 7 of the pinky, back to back, each of 24 bits in two registers, "
                          "low word first (the second register's low byte holds the top 8 bits; its high byte is not "
                          "read). So the thumb's values start at 4300, the index's at 4314, the middle's at 4336, the "
                          "ring's at 4358 and the pinky's at 4380, not where the V1 map's `GetTouchRawDataIndex` "
                          "(4322), `GetTouchRawDataMiddle` (4344), `GetTouchRawDataRing` (4366) and "
                          "`GetTouchRawDataPinky` (4388) place them.",
    "orvex.TouchRawData.thumb": "the thumb's raw channel values (7 from the hand)",
    "orvex.TouchRawData.index": "the index finger's raw channel values (11 from the hand)",
    "orvex.TouchRawData.middle": "the middle finger's raw channel values (11 from the hand)",
    "orvex.TouchRawData.ring": "the ring finger's raw channel values (11 from the hand)",
    "orvex.TouchRawData.pinky": "the little finger's raw channel values (7 from the hand)",
    "orvex.LedInfo": "The hand's LED setting (`get_led_info`, `set_led_info`).",
    "orvex.LedInfo.color": "the colour",
    "orvex.LedInfo.mode": "what the LED does",
    "orvex.ButtonPressEvent": "The hand's button (`get_button_event`).",
    "orvex.ButtonPressEvent.timestamp": "the event's time stamp, raw",
    "orvex.ButtonPressEvent.button_id": "which button",
    "orvex.ButtonPressEvent.press_state": "the button's state",
    "orvex.ActionSequenceItem": "One step of a stored gesture (`ActionSequence.data`), read from one row of 20 "
                                "registers: the index, the duration, six positions, six speeds and six strengths, "
                                "each six thumb first. `transfer_action_sequence` takes rows in this layout.",
    "orvex.ActionSequenceItem.index": "the step's number: the row's first register, its low byte",
    "orvex.ActionSequenceItem.duration": "the step's duration, raw",
    "orvex.ActionSequenceItem.positions": "finger positions, raw",
    "orvex.ActionSequenceItem.speeds": "finger speeds, raw: the registers as signed 16-bit values",
    "orvex.ActionSequenceItem.strengths": "finger strengths, raw: the registers as signed 16-bit values",
    "orvex.ActionSequence": "A stored gesture (`get_action_sequence`): as many rows as the low byte of the hand's row "
                            "count says, so at most 255.",
    "orvex.ActionSequence.action_id": "which gesture",
    "orvex.ActionSequence.data": "its steps (each read gives new copies)",
    "orvex.TurboConfig": "The hand's turbo-mode timing (`get_turbo_config`, `set_turbo_config`).",
    "orvex.TurboConfig.interval": "the interval, as the hand takes it",
    "orvex.TurboConfig.duration": "the duration, as the hand takes it",
    "orvex.*.description": "the record's text form",
    "orvex.*.desc": "The record's text form, as `description`.",
    "orvex.*.desc()": "`str`",
    "orvex.OrvexFirmwareType": "How the hand is driven (`init_config`): `V1Standard` and `V1Touch` (the one with "
                               "touch sensors) use the V1 register map, `V2Standard` the V2 map; `RS485Protobuf` has "
                               "no register map, and the register methods refuse it.",
    "orvex.Baudrate": "An RS-485 line rate, in bit/s as the names say (`modbus_open`, `set_serialport_baudrate`); the "
                      "value is the rate's code, not the rate.",
    "orvex.BaudrateCAN": "A CAN bus bit rate, as the names say. No call takes or returns one.",
    "orvex.OrvexError": "An error code of the hand family, `None` meaning none. No call takes or returns one.",
    "orvex.SkuType": "The hand's model, by size and side.",
    "orvex.FingerId": "One of the six finger joints, `ThumbAux` the thumb's auxiliary joint; every six-value list is "
                      "in this order.",
    "orvex.FingerUnitMode": "The unit of a V2 hand's finger values: normalised or physical.",
    "orvex.MotorState": "The state of one finger motor (`MotorStatusData.states`).",
    "orvex.LedMode": "What the hand's LED does, as the names say.",
    "orvex.LedColor": "The hand's LED colour, a bit set: bit 0 red, bit 1 green, bit 2 blue.",
    "orvex.ForceLevel": "The hand's grip force level.",
    "orvex.PressState": "The state of a button event.",
    "orvex.ActionSequenceId": "A gesture of the hand's store: six default gestures (1 to 6) and six custom slots (10 "
                              "to 15).",
    "orvex.ActionCmd": "A command of the hand's gesture store. No call takes or returns one: the gesture methods send "
                       "them.",
    "orvex.ActionStatus": "The state of a gesture. No call takes or returns one.",
    "orvex.DfuState": "The phase of a hand's firmware upgrade, as `start_dfu`'s state callable gets it: an `int` "
                      "equal to a member.",
    "orvex.RegisterAddressV1": "The V1 register map: each member's value is a register's address. For reference: no "
                               "call takes or returns one.",
    "orvex.RegisterAddressV2": "The V2 register map: each member's value is a register's address. For reference: no "
                               "call takes or returns one.",
}


# --- facts drawn from the C++ ----------------------------------------------------------------

def number(text):
    return f"{float(text):g}"


def bands():
    """{band constant of the filter banks: (low edge, high edge)} in Hz."""
    found = re.findall(r"constexpr Band (\w+)\{([\d.]+), ([\d.]+)\};", read("src/data_handler/filter_banks.cpp"))
    return {name: (float(low), float(high)) for name, low, high in found}


def band(name):
    low, high = bands()[name]
    return f"{low:g}-{high:g}"


def channel_count():
    return int(drawn("src/data_handler/filter_banks.hpp", r"kFilterBankChannels = (\d+);"))


def python_member(enum_name, native_header, native_member):
    """The Python member of a native enum member, by its value."""
    body = re.search(r"enum class " + enum_name + r"\b[^{]*\{([^}]*)\}", read(native_header)).group(1)
    value = int(dict(re.findall(r"(\w+) = (\d+)", body))[native_member])
    return next(n for n, v in enum_rows()[enum_name]["members"] if v == value)


def facts():
    """The numbers and defaults TEXT names as <<name>>, from where the C++ holds them."""
    banks = "src/data_handler/filter_banks.hpp"
    afe = "src/data_handler/afe_handler.hpp"
    return {
        "last_channel": str(channel_count() - 1),
        "default_rate": number(drawn(banks, r"kDefaultBankRate = ([\d.]+);")),
        "default_noise": python_member("NoiseTypes", banks, drawn(banks, r"NoiseTypes value = NoiseTypes::(\w+);")),
        "notch50_band": band("kNotch50Band"),
        "notch60_band": band("kNotch60Band"),
        "impedance_band": band("kImpedanceBand"),
        "leadoff_highest_rate": number(drawn("src/wendle/leadoff.hpp", r"kHighestCapRate = ([\d.]+);")),
        "block_bytes": drawn(afe, r"kAfeBlockSize = (\d+);"),
        "block_channels": drawn(afe, r"kAfeChannels = (\d+);"),
        "fft_limit": number(drawn("src/data_handler/fft.cpp", r"f < ([\d.]+)\)")),
        "cap_buffer_len": drawn("src/wendle/buffers.hpp", r"kDefaultBufferLen = (\d+);"),
        "kit_buffer_len": drawn("src/pasko/data/sample_buffer.hpp", r"kDefaultBufferLen = (\d+);"),
        "default_fw_type": drawn("src/orvex/config.hpp", r"OrvexFirmwareType fw_type = OrvexFirmwareType::(\w+);"),
        "lag_messages": drawn("src/proto/message_parser.hpp", r"kChannelCapacity = (\d+);"),
        "closed_limits": drawn("src/orvex/values.cpp", r"kClosed\{([\d, ]+)\};"),
    }


# Fields whose getter builds its value by hand: what reading one gives.
FIELD_TYPES = {
    "orvex.MotorStatusData.states": "`list` of [`orvex.MotorState`](#orvex-motorstate)",
    "orvex.ActionSequence.data": "`list` of [`orvex.ActionSequenceItem`](#orvex-actionsequenceitem)",
}


# --- errors at the call ------------------------------------------------------------------

def panic_name():
    return drawn(f"{PY}/errors.cpp", r'PyErr_NewExceptionWithDoc\("ra_duvuvi_zaz\.(\w+)"')


ENUM_CONSTRUCTORS = "<enum>"


def errors():
    """The checks calls make of their own, beyond the binder's. Each row: the
    calls (qualified names, `*` patterns, or ENUM_CONSTRUCTORS), the exception,
    its text (drawn from the source, or composed: the parts made at run time
    between braces, shown with the example's values), when, and a call that
    raises it."""
    panic, lowest = panic_name(), {name: 2 * high for name, (_, high) in bands().items()}  # fs above it
    rows = [
        ("ra_duvuvi_zaz.PyTcpClient wendle.WendleClient", "ValueError", "Invalid IP address: {localhost}",
         "`addr` is no IPv4 or IPv6 address literal (a host name, brackets, a port, a NUL)",
         'wendle.WendleClient("localhost", 8888)'),
        ("ra_duvuvi_zaz.*Filter ra_duvuvi_zaz.set_env_noise_filter_cfg wendle.calculate_fft_data", "ValueError",
         "{fs} must be a finite number above 0, got {0}",
         "`fs`, or a corner frequency, is not a finite number above 0", "rdz.LowPassFilter(0, 10)"),
        ("ra_duvuvi_zaz.*Filter", "ValueError", "{fl} must be below fs / 2 = {125} Hz, got {130}",
         "a corner frequency is not below half the sampling rate", "rdz.LowPassFilter(250, 130)"),
        ("ra_duvuvi_zaz.*Filter", "ValueError",
         "cannot design a filter for {fs = 1e+308, fl = 4e+307, fu = 4.9e+307}: its coefficients are not finite",
         "the design's coefficients come out not finite (only at rates near the largest double)",
         "rdz.BandPassFilter(1e308, 4e307, 4.9e307)"),
        ("ra_duvuvi_zaz.*Filter ra_duvuvi_zaz.set_env_noise_filter_cfg", "ValueError",
         "cannot design a filter for {fs = 2000, fl = 0.01, fu = 0.1}: its output would grow without bound",
         "the design's coefficients, as doubles, put a pole of its recurrence on or outside the unit circle (decided "
         "exactly): a corner a tiny fraction of `fs` away from 0 or `fs / 2`, or a band that narrow "
         "([which](GUIDE.md#signal-functions)); "
         "for `set_env_noise_filter_cfg`, a band it designs, at some rates above 200 kHz and within about 2e-5 Hz "
         "above its lowest rate, and nothing changes",
         "rdz.BandPassFilter(2000, 0.01, 0.1)"),
        ("ra_duvuvi_zaz.Band*Filter", panic,
         drawn("src/data_handler/filters.hpp", r'kCornerOrderMessage =\s*"([^"]*)"'),
         "`fl` is not below `fu`", "rdz.BandPassFilter(250, 10, 5)"),
        ("ra_duvuvi_zaz.set_env_noise_filter_cfg", "ValueError",
         "fs must be above {102} Hz: the {49-51} Hz band {it removes} must lie below fs / 2, got {100}",
         f"`fs` is not above {lowest['kNotch50Band']:g} Hz (`FIFTY`) or {lowest['kNotch60Band']:g} Hz (`SIXTY`, "
         "`FIFTY_AND_SIXTY`); nothing changes", "rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY, 100)"),
        ("ra_duvuvi_zaz.remove_env_noise wendle.apply_impendance_filter", "IndexError",
         "Invalid channel: {32} (the filter banks have channels 0 to {31})",
         f"`channel` is {channel_count()} or more; nothing is filtered", "rdz.remove_env_noise([1.0], 32)"),
        ("ra_duvuvi_zaz.apply_downsampling", panic,
         drawn("src/data_handler/downsampling.cpp", r'window_size == 0\) throw Panic\("([^"]*)"\)'),
         "`window_size` is 0", "rdz.apply_downsampling([1.0], 0, rdz.DownsamplingOperations.Mean)"),
        ("ra_duvuvi_zaz.apply_downsampling", panic,
         drawn("src/data_handler/downsampling.cpp", r'kUnordered = "([^"]*)"'),
         "`operation` is `Max`, `Min` or `Extremes` and a window holds a NaN",
         "rdz.apply_downsampling([1.0, math.nan], 2, rdz.DownsamplingOperations.Max)"),
        (ENUM_CONSTRUCTORS, panic, "Invalid value for enum {SkuType}",
         "the low byte of `value` is no member's value", "orvex.SkuType(0)"),
        ("orvex.PyModbusClient", "RuntimeError",
         "Failed to open Modbus context: {cannot open /nonexistent: No such file or directory (os error 2)}",
         "the port cannot be opened: the class opens it at the call",
         'orvex.PyModbusClient("/nonexistent", 115200, 1)'),
    ]
    out = [dict(zip(("calls", "error", "text", "when", "example"), row)) for row in rows]
    checks = hand.check_texts()
    for row in hand.rows():
        if row["check"]:
            out.append({"calls": f"orvex.PyModbusClient.{row['name']}", "error": "RuntimeError",
                        "text": checks[row["check"]], "when": "as the text says", "example": None, "hand": True})
    return out


def shown(text):
    """A composed text with its example values: the braces dropped."""
    return text.replace("{", "").replace("}", "")


def fixed_parts(text):
    """The parts of a composed text that the source holds as they are."""
    return [p for p in re.split(r"\{[^}]*\}", text) if p]


def rule_texts():
    """The texts of the rule that holds for every call, from the source."""
    return {
        "tagged": drawn(f"{PY}/binder.cpp", r'"(argument \'%s\': )%s"').replace("%s", "<name>"),
        "overflow": drawn(f"{PY}/binder.cpp", r'PyExc_OverflowError, "([^"]*)"'),
        "no_ctor": drawn(f"{PY}/type_kit.cpp", r'"(No constructor defined for )%s"'),
        "borrowed": drawn(f"{PY}/type_kit.cpp", r'PyExc_RuntimeError, "(Already borrowed)"'),
        "mut_borrowed": drawn(f"{PY}/type_kit.cpp", r'PyExc_RuntimeError, "(Already mutably borrowed)"'),
        "exiting": drawn(f"{PY}/bridge.cpp", r'throw Error\("(ra_duvuvi_zaz has shut down: )'),
        "forked": drawn("src/runtime/forked.cpp", r'throw Error\("(ra_duvuvi_zaz has shut down in this process: )'),
        "no_pool": drawn("src/runtime/runtime.cpp", r'format\("(Failed to start runtime: )\{\}"'),
        "panic": panic_name(),
        "async_panic": drawn(f"{PY}/bridge.cpp", r'"ra_duvuvi_zaz\.(\w+)", "A broken invariant'),
    }


# --- the page ------------------------------------------------------------------------------

def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    return out + ["| " + " | ".join(table_cell(c) for c in row) + " |" for row in rows] + [""]


def wrap(text):
    return textwrap.wrap(text, 110, break_on_hyphens=False, break_long_words=False) + [""]


class Page:
    def __init__(self, mods):
        self.mods, self.types = mods, Types(mods)
        self.used, self.missing, self.used_field_types = set(), [], set()
        self.errors = errors()
        self.patterns = [k for k in TEXT if any(ch in k for ch in "*?[")]
        self.facts = facts()

    # --- the text table ---

    def text(self, name):
        if name in TEXT:
            key = name
        else:
            found = [k for k in self.patterns if fnmatch.fnmatchcase(name, k)]
            if len(found) > 1:
                fail(f"{name}: several entries fit ({', '.join(found)}); give it its own")
            if not found:
                self.missing.append(name)
                return ""
            key = found[0]
        self.used.add(key)
        return re.sub(r"<<(\w+)>>", lambda m: self.fact(m.group(1)), TEXT[key])

    def fact(self, name):
        if name not in self.facts:
            fail(f"TEXT names the fact <<{name}>>, which facts() does not hold")
        return self.facts[name]

    def check_table(self):
        if self.missing:
            fail("names with no TEXT entry: " + ", ".join(self.missing))
        stale = [k for k in TEXT if k not in self.used] + [k for k in FIELD_TYPES if k not in self.used_field_types]
        if stale:
            fail("TEXT entries for no declared name, or for a result the code states: " + ", ".join(stale))

    # --- pieces ---

    def declared(self):
        """Every declared callable and class by qualified name."""
        out = {}
        for m in self.mods:
            for f in m.functions:
                out[f.qualname] = (f, f"{f.name}{f.signature}")
            for c in m.classes:
                out[c.qualname] = (c, f"{c.name}{c.ctor.signature if c.ctor else ''}")
                for meth in c.methods:
                    out[meth.qualname] = (meth, f"{c.name}.{meth.name}{meth.signature}")
        return out

    def calls_of(self, row):
        """[(qualified name, shown text)] of an error row's calls."""
        if row["calls"] == ENUM_CONSTRUCTORS:
            return []
        if row.get("hand"):
            return [(row["calls"], row["calls"])]
        declared, out = self.declared(), []
        for pattern in row["calls"].split():
            found = [(q, shown) for q, (_, shown) in declared.items() if fnmatch.fnmatchcase(q, pattern)]
            if not found:
                fail(f"error row for {pattern}: no such call")
            out += found
        return out

    def raised_by(self, qualname):
        names = []
        for row in self.errors:
            if any(q == qualname for q, _ in self.calls_of(row)) and row["error"] not in names:
                names.append(row["error"])
        return names

    def accepts(self, c):
        """{parameter: what it accepts} of a callable, in signature order."""
        missing = [p for p in c.params if p not in c.types]
        if missing:
            fail(f"{c.qualname}: no conversion found for {', '.join(missing)}")
        return {p: self.types.param(c.types[p]) for p in c.params}

    def params(self, c):
        rows = [(f"`{p}`", form, self.text(f"{c.qualname}.{p}")) for p, form in self.accepts(c).items()]
        return table(("parameter", "accepts", "meaning"), rows) if rows else []

    def callable(self, c, level, shown):
        out = [f"{'#' * level} <a id=\"{anchor(c.qualname)}\"></a>`{shown}`", ""]
        result = c.result or self.text(c.qualname + "()")
        kind = "*Asynchronous*; the awaitable resolves to" if c.is_async else "*Synchronous*; returns"
        out += wrap(f"{self.text(c.qualname)} {kind} {result}.")
        return out + self.params(c) + self.checks(c.qualname)

    def checks(self, qualname):
        raised = self.raised_by(qualname)
        if not raised:
            return []
        return [f"Checks at the call: {', '.join(f'`{e}`' for e in raised)} "
                "([Errors at the call](#errors-at-the-call)).", ""]

    def field_type(self, cls, field, getter):
        if getter[0] == "member":
            members = struct_members(cls.path, cls.name)  # a class shows the record of its own name
            if getter[1] not in members:
                fail(f"{cls.qualname}.{field}: no member {getter[1]} in struct {cls.name}")
            return self.types.field(members[getter[1]])
        if getter[0] == "native":
            return self.types.field(getter[1])
        if f"{cls.qualname}.{field}" not in FIELD_TYPES:
            fail(f"{cls.qualname}.{field}: its getter {getter[1]} is read by no rule: add it to FIELD_TYPES")
        self.used_field_types.add(f"{cls.qualname}.{field}")
        return FIELD_TYPES[f"{cls.qualname}.{field}"]

    def cls(self, cls):
        shown = f"{cls.name}{cls.ctor.signature if cls.ctor else ''}"
        out = [f"#### <a id=\"{anchor(cls.qualname)}\"></a>`{shown}`", ""]
        note = "" if cls.ctor else " No constructor."
        out += wrap(self.text(cls.qualname) + note)
        fields = [(f, self.field_type(cls, f, g), self.text(f"{cls.qualname}.{f}")) for f, g in cls.fields]
        names = [f for f, _, _ in fields]
        record = cls.ctor and cls.ctor.params and all(p in names for p in cls.ctor.params)
        if record:  # its constructor takes its fields: one table
            takes = self.accepts(cls.ctor)
            out += table(("field", "the constructor takes", "reading gives", "meaning"),
                         [(f"`{f}`", takes.get(f, "-"), t, m) for f, t, m in fields])
        elif cls.ctor:
            out += self.params(cls.ctor)
        out += self.checks(cls.qualname)
        if cls.hand_methods:
            out += wrap(f"Methods: its {len(hand.rows())}, with their arguments, results, failure texts and the "
                        "firmware types each serves, are in [the hand client's methods](HAND_METHODS.md).")
        for m in cls.methods:
            out += self.callable(m, 5, f"{m.name}{m.signature}")
        if fields and not record:
            out += [f"Fields of `{cls.name}`:", ""]
            out += table(("field", "reading gives", "meaning"), [(f"`{f}`", t, m) for f, t, m in fields])
        return out

    def enum(self, e):
        shown = f"{e.name}(value)" if e.constructor else e.name
        out = [f"#### <a id=\"{anchor(e.qualname)}\"></a>`{shown}`", ""]
        notes = [self.text(e.qualname)]
        if not e.constructor:
            notes.append("No constructor and no `int_value`.")
        if e.width != 8:
            notes.append(f"Values are {e.width}-bit: `==` takes an int from 0 to {2 ** e.width - 1}.")
        out += wrap(" ".join(notes))
        if len(e.members) > 16:
            per_row = 4
            rows = [sum(([f"`{n}`", str(v)] for n, v in e.members[i:i + per_row]), [])
                    for i in range(0, len(e.members), per_row)]
            rows[-1] += [""] * (2 * per_row - len(rows[-1]))
            out += table(("member", "value") * per_row, rows)
        else:
            out += wrap(", ".join(f"`{n}` = {v}" for n, v in e.members))
        return out

    def module(self, m):
        out = [f"## <a id=\"{anchor(m.name)}\"></a>Module `{m.name}`", ""]
        out += wrap(self.text(m.name))
        if m.functions:
            out += ["### Functions", ""]
            for f in m.functions:
                out += self.callable(f, 4, f"{f.name}{f.signature}")
        if m.classes:
            out += ["### Classes", ""]
            for c in m.classes:
                out += self.cls(c)
        if m.enums:
            out += ["### Enums", ""]
            for e in m.enums:
                out += self.enum(e)
        return out

    def conventions(self):
        converters = set(re.findall(r"struct Converter<([\w:]+)>", read(f"{PY}/binder.hpp")))
        unknown = sorted(converters - set(SCALARS))
        if unknown:
            fail(f"binder.hpp converts {', '.join(unknown)}: give each its Python form in SCALARS")
        t = rule_texts()
        out = ["## <a id=\"argument-types\"></a>Argument types", ""]
        out += wrap("Each argument is converted at the call, before any work, by the rule of its parameter's type; a "
                    "value the rule refuses raises `TypeError`, its text naming the parameter "
                    f"(\"{t['tagged']}...\"), or, for an integer out of range, `OverflowError` "
                    f"\"{t['overflow']}\" (for a `float`, \"{FLOAT_OVERFLOW}\"), which does not name it.")
        out += table(("the parameter takes", "what the call accepts"), ACCEPTS)
        out += ["## <a id=\"enums\"></a>Enums", ""]
        out += wrap("Every enum class follows one protocol. Its members are class attributes (a member named "
                    "`None` is reached with `getattr`). `int(m)` gives a member's value, and so does `m.int_value` on "
                    "the classes with a constructor; `repr(m)` is \"Class.Member\". `==` and `!=` compare with a "
                    "member of the same class or with an int, read at the class's width (8 bits; 16 for the register "
                    "maps): a member of another class, a `float`, or an int out of that range is unequal. Members "
                    "are unhashable and unordered. Calling a class with an int returns the member with that value, "
                    "keeping only the int's low byte, so an enum is never a quantity: `orvex.Baudrate(57600)` is "
                    "`Baud115200` (57600 is 0xE100). The int must fit in 32 signed bits (else `OverflowError`), and "
                    f"a low byte that no member has raises the `{t['panic']}` \"Invalid value for enum <Class>\". "
                    "The classes without a constructor raise `TypeError` \""
                    f"{t['no_ctor']}<Class>\".")
        return out

    def errors_section(self):
        t = rule_texts()
        out = ["## <a id=\"errors-at-the-call\"></a>Errors at the call", ""]
        out += wrap("A call raises at once, before any work, when an argument is refused by the rule of its type "
                    f"([Argument types](#argument-types)): `TypeError` (\"{t['tagged']}...\"), `OverflowError` "
                    f"(\"{t['overflow']}\") or, for a `str` that UTF-8 cannot encode, `UnicodeEncodeError`, a "
                    f"`ValueError`. Calling a class without a constructor raises `TypeError` \"{t['no_ctor']}"
                    "<Class>\". An asynchronous call raises `RuntimeError` at once when no event loop runs in the "
                    "calling thread (asyncio's \"no running event loop\"), when the interpreter is exiting "
                    f"(\"{t['exiting']}...\"), in a process forked after the module's threads started "
                    f"(\"{t['forked']}...\"), and when its worker threads cannot be started (\"{t['no_pool']}...\"). "
                    "An object that Python code run by a conversion is using at that moment raises `RuntimeError` "
                    f"\"{t['borrowed']}\" or \"{t['mut_borrowed']}\".")
        out += wrap("Beyond those, these calls check values of their own, at the call:")
        rows = []
        for row in self.errors:
            calls = self.calls_of(row)
            if row["calls"] == ENUM_CONSTRUCTORS:
                where = "each [enum class](#enums) with a constructor"
            elif row.get("hand"):
                where = f"[`{row['calls']}`](HAND_METHODS.md)"
            else:
                where = ", ".join(f"[`{s}`](#{anchor(q)})" for q, s in calls)
            rows.append((where, f"`{row['error']}`", f"\"{shown(row['text'])}\"", row["when"]))
        out += table(("call", "raises", "text", "when"), rows)
        out += wrap(f"So a wrong argument raises, at the call: `TypeError`, `OverflowError`, `ValueError` "
                    f"(`UnicodeEncodeError` among them), `IndexError`, `RuntimeError` with the call's own text, or "
                    f"the `{t['panic']}`, which derives from `BaseException`, so `except Exception` does not catch "
                    f"it; the module does not export it: tell it by `type(e).__name__ == \"{t['panic']}\"`. What "
                    "goes wrong once an asynchronous call runs is raised by its awaitable instead: `RuntimeError` for "
                    f"device and I/O failures, and `{t['async_panic']}`, an `Exception`, for a broken invariant.")
        return out

    def render(self):
        mods = self.mods
        out = [f"<!-- Generated from {', '.join(SOURCES)} by scripts/gen_reference.py; do not edit. -->",
               "# Reference of `ra_duvuvi_zaz`", ""]
        out += wrap("Every module of `ra_duvuvi_zaz` with its functions, classes (constructor, methods, fields) and "
                    "enums, in the order the module holds them. `help()` shows their signatures only; this page "
                    "says what each takes, does and gives back. How to use them together: the "
                    "[User's guide](GUIDE.md).")
        out += wrap("*Synchronous* calls run in the calling thread and return their result. *Asynchronous* calls "
                    "return an asyncio awaitable at once and run on the module's native threads, starting at the "
                    "call, not at the await; they need a running event loop in the calling thread, and their "
                    "awaitable resolves to the result shown or raises. Arguments may be given by position or by "
                    "keyword; a parameter shown with a default may be left out. Fields are read-only.")
        out += wrap("Contents: " + " · ".join(f"[`{m.name}`](#{anchor(m.name)})" for m in mods) + " · "
                    "[Argument types](#argument-types) · [Enums](#enums) · [Errors at the call](#errors-at-the-call)")
        out += self.conventions()
        for m in mods:
            out += self.module(m)
        out += self.errors_section()
        self.check_table()
        while out and out[-1] == "":
            out.pop()
        return "\n".join(out) + "\n"


SOURCES = [f"{PY}/module_tree_table.cpp", f"{PY}/catalogue.hpp", f"the classes' and functions' definitions in {PY}",
           f"{PY}/enum_tables.json", hand.TABLE]


def render(mods=None):
    return Page(mods if mods is not None else modules()).render()


def main():
    write_page(__doc__, OUT, render)


if __name__ == "__main__":
    main()
