"""What the generators of docs/*.md share: reading the sources they describe,
the table cells they write, and the command line `<generator> [OUT.md]`, which
writes the page to OUT.md, or to its place in the checkout."""
import functools
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


@functools.lru_cache(maxsize=None)
def read(rel):
    """The text of the file `rel`, relative to the checkout."""
    return (ROOT / rel).read_text(encoding="utf-8")


def braced(text, start, opening="{", closing="}"):
    """The text from `start` (just after an opening bracket) to its match."""
    depth, i = 1, start
    while depth:
        if i >= len(text):
            sys.exit(f"unbalanced {opening!r} at {text[max(0, start - 60):start]!r}")
        depth += {opening: 1, closing: -1}.get(text[i], 0)
        i += 1
    return text[start:i - 1]


def split_args(text):
    """`text` split at the commas outside brackets and quotes."""
    parts, depth, quoted, cur = [], 0, False, ""
    for i, ch in enumerate(text):
        if ch == '"' and text[i - 1:i] != "\\":
            quoted = not quoted
        elif not quoted and ch in "<([{":
            depth += 1
        elif not quoted and (ch in ")]}" or (ch == ">" and text[i - 1:i] != "-")):
            depth -= 1
        if ch == "," and depth == 0 and not quoted:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    return parts + [cur.strip()] if cur.strip() else parts


def drawn(rel, pattern):
    """The one text that `pattern` (one group) finds in the file `rel`."""
    found = set(re.findall(pattern, read(rel)))
    if len(found) != 1:
        sys.exit(f"{rel}: {len(found)} texts match {pattern!r}, one wanted")
    return found.pop()


@functools.lru_cache(maxsize=None)
def includes(rel):
    """`rel` and the project headers it includes, directly or not, nearest first."""
    order, queue = [], [rel]
    while queue:
        cur = queue.pop(0)
        if cur in order or not (ROOT / cur).is_file():
            continue
        order.append(cur)
        queue += ["src/" + h for h in re.findall(r'^#include "([^"]+)"', read(cur), re.M)]
    return tuple(order)


def cell(text):
    """`text` as one cell of a Markdown table."""
    return text.replace("|", "\\|").replace("\n", " ")


def write_page(usage, out, render):
    """Writes render() to the file the command line names, or to ROOT / out;
    any other command line prints `usage` and exits."""
    args = sys.argv[1:]
    if len(args) > 1 or (args and args[0].startswith("-")):
        sys.exit(usage)
    target = pathlib.Path(args[0]) if args else ROOT / out
    target.write_text(render(), encoding="utf-8")
