# SPDX-License-Identifier: GPL-2.0-or-later
"""The device groups of the systemd units against what the kernel registers.

`DeviceAllow=char-NAME` names a major by the name its driver registered in
/proc/devices; systemd skips a name that is not there (with a line in its journal
only), so a wrong name leaves the device closed. Needs neither root nor a sandbox."""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
UNITS = {
    "quil-helper-mbim.service": REPO / "data" / "quil-helper-mbim.service.in",
    "quil-helper-dbus.service": REPO / "data" / "quil-helper-dbus.service.in",
}
DYNAMIC = None
# Character majors as the kernel registers them (register_chrdev and friends): the name
# in /proc/devices and the major, None where the kernel picks one at boot.
KERNEL_GROUPS = {
    "usb": 180,           # drivers/usb/core/file.c: usb_register_dev(), so /dev/cdc-wdm*
    "usb_device": 189,    # /dev/bus/usb/BBB/DDD
    "ttyUSB": 188,        # usb-serial (option, qcserial): /dev/ttyUSB*
    "ttyACM": 166,        # cdc-acm: /dev/ttyACM*
    "ttyS": 4,
    "wwan_port": DYNAMIC,  # drivers/net/wwan: /dev/wwan0at0, /dev/wwan0mbim0
    "gpiochip": DYNAMIC,   # /dev/gpiochipN
    "hidraw": DYNAMIC,
}
# Names that look right but are no registered group: sysfs classes, device names.
NOT_GROUPS = {"usbmisc", "cdc-wdm", "wwan", "bus/usb", "gpio"}
# What each daemon opens, and the group that must be allowed for it.
NEEDED = {
    "quil-helper-mbim.service": {
        "/dev/cdc-wdm* (MBIM port)": "usb",
        "/dev/ttyUSB* (AT port of USB modules)": "ttyUSB",
        "/dev/wwan0at0 (AT port of PCIe modules)": "wwan_port",
        "/dev/bus/usb (fastboot)": "usb_device",
    },
    "quil-helper-dbus.service": {
        "/dev/bus/usb (qdl)": "usb_device",
    },
}


def device_allows(path):
    """[(line number, device, access)] of the DeviceAllow= lines of a unit."""
    found = []
    for n, line in enumerate(path.read_text().splitlines(), start=1):
        m = re.match(r"\s*DeviceAllow\s*=\s*(\S+)\s*(\S*)\s*$", line)
        if m:
            found.append((n, m.group(1), m.group(2)))
    return found


@pytest.mark.parametrize("unit", sorted(UNITS))
def test_every_device_group_is_a_kernel_group(unit):
    allows = device_allows(UNITS[unit])
    assert allows, f"{unit}: no DeviceAllow= line"
    for n, device, _access in allows:
        kind, _, name = device.partition("-")
        assert kind == "char" and name, f"{unit}:{n}: {device} is no char-NAME group"
        assert name not in NOT_GROUPS, f"{unit}:{n}: {name} is no group the kernel registers"
        assert name in KERNEL_GROUPS, f"{unit}:{n}: {name} is not in the table of kernel groups"


@pytest.mark.parametrize("unit", sorted(UNITS))
def test_what_each_daemon_opens_is_allowed(unit):
    allowed = {device.partition("-")[2]: access for _n, device, access in device_allows(UNITS[unit])}
    for what, group in NEEDED[unit].items():
        assert allowed.get(group) == "rw", f"{unit}: {what} needs DeviceAllow=char-{group} rw"
    # Nothing beyond what the daemon opens.
    assert set(allowed) == set(NEEDED[unit].values())


def test_the_table_holds_this_kernels_fixed_majors():
    """Where this machine's kernel has registered a group of the table, its major is
    the table's (the dynamic ones vary from boot to boot)."""
    registered = {}
    in_chars = False
    for line in Path("/proc/devices").read_text().splitlines():
        if line.startswith("Character devices"):
            in_chars = True
        elif line.startswith("Block devices"):
            in_chars = False
        elif in_chars and line.strip():
            major, name = line.split(None, 1)
            registered.setdefault(name.strip(), int(major))
    for name, major in KERNEL_GROUPS.items():
        if name in registered and major is not DYNAMIC:
            assert registered[name] == major, (name, registered[name])
