"""Python text need not be UTF-8: a type's name, an exception's message, a
keyword or its repr may hold a lone surrogate. An argument error about such
text is still the argument's TypeError, with the odd text escaped, and the
process keeps its panic exception for every later broken invariant. Each
case runs in a fresh interpreter: a crash, or a panic type lost for the
process, shows there and nowhere else."""
import json

import pytest

from subproc import run_python

PRELUDE = '''
import json
import collections
import ra_duvuvi_zaz as rdz
from ra_duvuvi_zaz import pasko, wendle

OPS = rdz.DownsamplingOperations


def odd_bool(name):
    """Named like numpy's bool, from a module that is not numpy, nor UTF-8."""
    X = type(name, (), {})
    X.__module__ = "np\\udc80"
    return X()


class Q:
    pass


Q.__qualname__ = "Q\\udc80"


class BadIndex:
    def __index__(self):
        raise TypeError("bad \\udc80 value")


class BadFloat:
    def __float__(self):
        raise TypeError("bad \\udc80 value")


class OddKey(str):
    def __repr__(self):
        return "K\\udc80"


def outcome(call):
    try:
        call()
    except BaseException as e:
        return [type(e).__name__, isinstance(e, Exception), str(e)]
    return None
'''

BAD = "bad \\udc80 value"

# (call, exception, its text); None: the interpreter's own text.
CASES = [
    # bool: numpy's bool is recognised by its names; these only look like it
    ("pasko.get_afe_buffer(1, odd_bool('bool_'))", "TypeError",
     "argument 'clean': 'bool_' object cannot be converted to 'bool'"),
    ("wendle.get_eeg_buffer(1, odd_bool('bool'))", "TypeError",
     "argument 'clean': 'bool' object cannot be converted to 'bool'"),
    ("wendle.get_imu_buffer(1, odd_bool('bool_'))", "TypeError",
     "argument 'clean': 'bool_' object cannot be converted to 'bool'"),
    ("pasko.get_afe_buffer(1, Q())", "TypeError",
     "argument 'clean': 'Q\\udc80' object cannot be converted to 'bool'"),
    # int, float, and the elements of a sequence
    ("pasko.get_afe_buffer(BadIndex(), True)", "TypeError", f"argument 'take': {BAD}"),
    ("rdz.BandPassFilter(BadFloat(), 1, 2)", "TypeError", f"argument 'fs': {BAD}"),
    ("rdz.apply_downsampling([1.0, BadFloat()], 1, OPS.Mean)", "TypeError", f"argument 'data': {BAD}"),
    ("rdz.apply_downsampling(collections.deque([BadFloat()]), 1, OPS.Mean)", "TypeError",
     f"argument 'data': {BAD}"),
    # sequence, str and class parameters name the type
    ("rdz.apply_downsampling(Q(), 1, OPS.Mean)", "TypeError",
     "argument 'data': 'Q\\udc80' object cannot be converted to 'Sequence'"),
    ("rdz.MessageParser(Q(), rdz.MsgType.Pasko)", "TypeError",
     "argument 'device_id': 'Q\\udc80' object cannot be converted to 'str'"),
    ("rdz.apply_downsampling([1.0], 1, Q())", "TypeError",
     "argument 'operation': 'Q\\udc80' object cannot be converted to 'DownsamplingOperations'"),
    # a str argument that is not UTF-8 names nothing: the interpreter's error
    ("rdz.MessageParser('\\udc80', rdz.MsgType.Pasko)", "UnicodeEncodeError", None),
    # keywords
    ("pasko.get_afe_buffer(1, True, **{OddKey('k\\udc80'): 1})", "TypeError",
     "get_afe_buffer() got an unexpected keyword argument K\\udc80"),
    ("pasko.get_afe_buffer(1, True, **{'\\udc80': 1})", "TypeError",
     "get_afe_buffer() got an unexpected keyword argument '\\udc80'"),
]

PANIC = ["PanicException", False, "attempt to divide by zero"]


@pytest.mark.parametrize("call, exc, text", CASES, ids=[c[0] for c in CASES])
def test_odd_text_is_an_argument_error_and_panics_stay_panics(call, exc, text):
    out = run_python(f"""
        print(json.dumps(outcome(lambda: {call})))
        print(json.dumps(outcome(lambda: rdz.apply_downsampling([1.0, 2.0], 0, OPS.Mean))))
    """, prelude=PRELUDE, timeout=60)
    raised, panic = (json.loads(line) for line in out.splitlines())
    assert raised[:2] == [exc, True], raised
    if text is not None:
        assert raised[2] == text
    raised[2].encode("utf-8")  # printable: no lone surrogate left
    assert panic == PANIC
