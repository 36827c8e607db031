#!/usr/bin/env python3
"""Writes C++ from src/python/enum_tables.json, the one source of every enum
value and hand register address.

usage: gen_enums.py TABLES.json OUT.cpp               the Python enum classes
       gen_enums.py --registers TABLES.json OUT.hpp   the hand's register addresses
       gen_enums.py --members TABLES.json OUT.hpp     member tables that native
                                                      enums are checked against

The JSON file holds names, member order, values, width and whether the class
has a constructor (and int_value). Register maps are the enums named
RegisterAddress<Map>: each becomes namespace <map> of constants k<Member>; a
member at the same address on every map is also written once outside them.
"""
import json
import keyword
import sys

WIDTHS = {8: 0xFF, 16: 0xFFFF}


def check(enums):
    names = set()
    for e in enums:
        name = e["name"]
        if not name.isidentifier() or name in names:
            sys.exit(f"enum {name!r}: bad or repeated class name")
        names.add(name)
        if e["width"] not in WIDTHS:
            sys.exit(f"enum {name}: width must be 8 or 16")
        seen_names, seen_values = set(), set()
        for member, value in e["members"]:
            # `None` is a member name of several enums; other keywords are not.
            if not member.isidentifier() or (keyword.iskeyword(member) and member != "None"):
                sys.exit(f"enum {name}: bad member name {member!r}")
            if member in seen_names or value in seen_values:
                sys.exit(f"enum {name}: repeated member {member!r} or value {value}")
            if not 0 <= value <= WIDTHS[e["width"]]:
                sys.exit(f"enum {name}: value {value} wider than {e['width']} bits")
            seen_names.add(member)
            seen_values.add(value)


def render(enums, source):
    out = [
        f"// Generated from {source} by scripts/gen_enums.py; do not edit.",
        '#include "python/catalogue.hpp"',
        '#include "python/enum_class.hpp"',
        "",
        "namespace rdz::py {",
        "",
        "namespace {",
    ]
    for e in enums:
        n = e["name"]
        out.append(f"constexpr EnumMember kMembers_{n}[] = {{")
        for member, value in e["members"]:
            out.append(f'    {{"{member}", "{n}.{member}", {value}}},')
        out.append("};")
        ctor = "true" if e["constructor"] else "false"
        out.append(f'constexpr EnumDesc kEnum_{n}{{"{n}", {e["width"]}, {ctor}, kMembers_{n}, '
                   f"{len(e['members'])}}};")
    out.append("}  // namespace")
    out.append("")
    for e in enums:
        n = e["name"]
        sig = '"(value)"' if e["constructor"] else "nullptr"
        out.append(f'PyClass cls_{n}{{"{n}", {sig}, &enum_class_spec<kEnum_{n}>}};')
    out.append("")
    out.append("const EnumEntry kEnumRegistry[] = {")
    for e in enums:
        out.append(f"    {{&cls_{e['name']}, &kEnum_{e['name']}}},")
    out.append("};")
    out.append(f"const std::size_t kEnumRegistrySize = {len(enums)};")
    out.append("")
    out.append("}  // namespace rdz::py")
    return "\n".join(out) + "\n"


REGISTER_PREFIX = "RegisterAddress"
SOURCE = "src/python/enum_tables.json"
HEADER = f"// Generated from {SOURCE} by scripts/gen_enums.py; do not edit."


def render_registers(enums):
    maps = {e["name"][len(REGISTER_PREFIX):].lower(): e["members"]
            for e in enums if e["name"].startswith(REGISTER_PREFIX) and e["module"] == "orvex"}
    out = [HEADER, "#pragma once", "#include <cstdint>", "", "namespace rdz::orvex::ops {", ""]
    for ns, members in maps.items():
        out.append(f"namespace {ns} {{")
        out += [f"inline constexpr std::uint16_t k{m} = {v};" for m, v in members]
        out.append(f"}}  // namespace {ns}")
        out.append("")
    tables = [dict(members) for members in maps.values()]
    common = [(m, v) for m, v in next(iter(maps.values()), [])
              if all(t.get(m) == v for t in tables)]
    out.append("// At the same address on every map.")
    out += [f"inline constexpr std::uint16_t k{m} = {v};" for m, v in common]
    out += ["", "}  // namespace rdz::orvex::ops"]
    return "\n".join(out) + "\n"


def render_members(enums):
    out = [HEADER, "#pragma once", "#include <cstddef>", "#include <cstdint>", "#include <string_view>", "",
           "namespace rdz::enum_table {", "",
           "struct Member {", "  std::string_view name;", "  std::uint16_t value;", "};", ""]
    for e in enums:
        if e["name"].startswith(REGISTER_PREFIX):
            continue
        n = e["name"]
        rows = ", ".join(f'{{"{m}", {v}}}' for m, v in e["members"])
        out.append(f"inline constexpr Member k{n}[] = {{{rows}}};")
        # A native enum with the same member names: each exists and has its value.
        checks = " &&\n         ".join(f"static_cast<std::uint16_t>(E::{m}) == {v}" for m, v in e["members"])
        out.append(f"template <class E>\nconstexpr bool same_values_{n}() {{\n  return {checks};\n}}")
    out += ["", "}  // namespace rdz::enum_table"]
    return "\n".join(out) + "\n"


def main():
    args = sys.argv[1:]
    mode = args.pop(0) if args and args[0].startswith("--") else "--classes"
    if len(args) != 2 or mode not in ("--classes", "--registers", "--members"):
        sys.exit(__doc__)
    with open(args[0], encoding="utf-8") as f:
        enums = json.load(f)["enums"]
    check(enums)
    if mode == "--registers":
        text = render_registers(enums)
    elif mode == "--members":
        text = render_members(enums)
    else:
        text = render(enums, SOURCE)
    with open(args[1], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
