"""README's "Installing with pip" names the Python packages the simulated
devices need. scripts/setup.sh is the one list of packages: each named is
checked against it, and the set against what tests/sim imports."""
import ast
import importlib.metadata
import pathlib
import re
import shlex
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM = ROOT / "tests" / "sim"
# Servers of other Modbus implementations that the hand's link is checked
# against: test oracles, not simulated devices (setup.sh installs them too).
ORACLES = {"modbus_peers.py"}


def name_of(requirement):
    return re.split(r"[<>=!~;\[ ]", requirement, maxsplit=1)[0].lower()


def readme_simulator_packages():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Installing with pip\n", 1)[1].split("\n## ", 1)[0]
    lines = [shlex.split(line)[2:] for line in section.splitlines() if line.startswith("    pip install ")]
    lines = [args for args in lines if args != ["."]]
    assert len(lines) == 1, lines
    return lines[0]


def setup_packages():
    text = (ROOT / "scripts" / "setup.sh").read_text(encoding="utf-8")
    return shlex.split(re.search(r"^PYTHON_PACKAGES=\((.*?)^\)", text, re.S | re.M).group(1))


def simulator_distributions():
    """The installed distributions whose modules tests/sim imports."""
    local = {p.stem for p in SIM.glob("*.py")}
    names = set()
    for path in SIM.glob("*.py"):
        if path.name in ORACLES:
            continue
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                names |= {a.name for a in node.names}
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names.add(node.module)
            elif (isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "import_module"
                  and isinstance(node.args[0], ast.Constant)):
                names.add(node.args[0].value)
    tops = {n.split(".")[0] for n in names} - local - set(sys.stdlib_module_names) - {"__future__"}
    tops = {t for t in tops if not t.endswith("_pb2")}  # compiled by protoc at run time
    owners = importlib.metadata.packages_distributions()
    missing = sorted(t for t in tops if t not in owners)
    assert not missing, f"tests/sim imports modules no installed distribution provides: {missing}"
    return {d.lower() for t in tops for d in owners[t]}


def test_readme_names_the_simulators_packages_as_setup_installs_them():
    named = readme_simulator_packages()
    assert set(named) <= set(setup_packages()), "README names a package or version scripts/setup.sh does not"
    assert {name_of(r) for r in named} == simulator_distributions()
