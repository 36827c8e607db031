"""available_usb_ports over a fake sysfs tree (a real enumeration in CI is empty)."""
import json

import pytest

import ra_duvuvi_zaz as rdz
from transport_peers import fake_sysfs


@pytest.fixture
def sysfs(tmp_path, monkeypatch):
    monkeypatch.setenv("RA_DUVUVI_ZAZ_SYSFS_ROOT", str(tmp_path))
    return tmp_path


@pytest.mark.parametrize("args, exc", [
    ((-1, 1), OverflowError), ((65536, 1), OverflowError), ((1, 70000), OverflowError),
    (("1", 1), TypeError), ((1.0, 1), TypeError), ((1,), TypeError),
])
def test_binding_errors(args, exc):
    with pytest.raises(exc):
        rdz.available_usb_ports(*args)


def test_no_ports_give_empty_json(sysfs):
    fake_sysfs(str(sysfs), [("ttyS0", None)])
    assert rdz.available_usb_ports(0x0403, 0x6001) == b"[]"


def test_matching_ports_in_enumeration_order(sysfs):
    fake_sysfs(str(sysfs), [
        ('ttyUSB"9', (0x0403, 0x6001)),  # a quotation mark in the name
        ("ttyACM0", (0x0403, 0x6001)),
        ("ttyUSB1", (0x0403, 0x6015)),  # another product
        ("ttyUSB2", (0x1234, 0x6001)),  # another vendor
        ("ttyS0", None),
    ])
    raw = rdz.available_usb_ports(0x0403, 0x6001)
    assert isinstance(raw, bytes)
    assert raw == b'[{"port_name":"/dev/ttyACM0"},{"port_name":"/dev/ttyUSB\\"9"}]'
    assert json.loads(raw) == [{"port_name": "/dev/ttyACM0"}, {"port_name": '/dev/ttyUSB"9'}]
    assert rdz.available_usb_ports(0x0403, 0x6015) == b'[{"port_name":"/dev/ttyUSB1"}]'
