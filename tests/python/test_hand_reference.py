"""docs/HAND_METHODS.md is what scripts/gen_hand_reference.py writes from the
hand client's method table, and that table is the module's: every method the
built client has, under its name and with its parameter names."""
import inspect
import pathlib
import sys

from ra_duvuvi_zaz import orvex

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import gen_hand_reference as gen  # noqa: E402

sys.path.pop(0)

ROWS = gen.rows()


def test_the_table_is_the_built_clients_methods():
    client = orvex.PyModbusClient
    assert sorted(r["name"] for r in ROWS) == [n for n in dir(client) if not n.startswith("_")]
    for r in ROWS:
        params = list(inspect.signature(getattr(client, r["name"])).parameters)
        assert params == ["self", *r["params"]], r["name"]


def test_the_committed_reference_is_the_generators_output():
    committed = (ROOT / gen.OUT).read_text(encoding="utf-8")
    assert committed == gen.render(ROWS), "docs/HAND_METHODS.md is stale: run scripts/gen_hand_reference.py"
