"""What `pip install` leaves behind is lean: the extension and the message
library it loads carry no debug information."""
import importlib.util
import subprocess
from pathlib import Path


def installed_libraries():
    extension = Path(importlib.util.find_spec("ra_duvuvi_zaz").origin)
    return [extension, *sorted((extension.parent / "ra_duvuvi_zaz.libs").glob("*.so*"))]


def test_installed_libraries_carry_no_debug_information():
    libraries = installed_libraries()
    assert len(libraries) == 2, libraries
    for library in libraries:
        sections = subprocess.run(["readelf", "--section-headers", "--wide", library], capture_output=True,
                                  text=True, check=True, timeout=60).stdout
        assert ".symtab" in sections or ".dynsym" in sections, sections
        assert ".debug_info" not in sections, library
