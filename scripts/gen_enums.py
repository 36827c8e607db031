#!/usr/bin/env python3
"""Writes the C++ enum tables from src/python/enum_tables.json.

usage: gen_enums.py TABLES.json OUT.cpp

The JSON file is the one source of the enum classes: names, member order,
values, width and whether the class has a constructor (and int_value).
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


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        enums = json.load(f)["enums"]
    check(enums)
    text = render(enums, "src/python/enum_tables.json")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
