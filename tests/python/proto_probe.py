"""`_rdz_probe_proto` in a helper process. It registers the same protobuf
schemas as ra_duvuvi_zaz, and one process may register each only once, so the
test process (which imports the module) calls its functions through a pipe.
Arguments and results are plain values (bytes, str, bool); an exception comes
back as the same built-in type with the same text."""
import builtins
import pickle
import struct
import subprocess
import sys

from probes import probe_dir

_SERVER = r"""
import builtins, pickle, struct, sys
sys.path.insert(0, sys.argv[1])
import _rdz_probe_proto as probe
inp, out = sys.stdin.buffer, sys.stdout.buffer
def read():
    head = inp.read(4)
    if len(head) < 4:
        return None
    return pickle.loads(inp.read(struct.unpack('<I', head)[0]))
def write(obj):
    data = pickle.dumps(obj)
    out.write(struct.pack('<I', len(data)) + data)
    out.flush()
while True:
    call = read()
    if call is None:
        break
    name, args = call
    try:
        write(('ok', getattr(probe, name)(*args)))
    except Exception as e:
        kind = type(e).__name__ if getattr(builtins, type(e).__name__, None) is type(e) else 'RuntimeError'
        write(('err', kind, str(e)))
"""


class ProtoProbe:
    def __init__(self):
        self._proc = subprocess.Popen([sys.executable, "-c", _SERVER, probe_dir()], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE)

    def _call(self, name, *args):
        data = pickle.dumps((name, args))
        self._proc.stdin.write(struct.pack("<I", len(data)) + data)
        self._proc.stdin.flush()
        head = self._proc.stdout.read(4)
        assert len(head) == 4, "the probe process ended"
        reply = pickle.loads(self._proc.stdout.read(struct.unpack("<I", head)[0]))
        if reply[0] == "ok":
            return reply[1]
        raise getattr(builtins, reply[1])(reply[2])

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args: self._call(name, *args)

    def close(self):
        self._proc.stdin.close()
        try:
            self._proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
