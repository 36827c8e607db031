"""The command line the generators of docs/*.md share: `<generator> [OUT.md]`
writes the page to OUT.md, or to its place in the checkout."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def write_page(usage, out, render):
    """Writes render() to the file the command line names, or to ROOT / out;
    any other command line prints `usage` and exits."""
    args = sys.argv[1:]
    if len(args) > 1 or (args and args[0].startswith("-")):
        sys.exit(usage)
    target = pathlib.Path(args[0]) if args else ROOT / out
    target.write_text(render(), encoding="utf-8")
