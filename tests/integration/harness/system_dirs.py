# SPDX-License-Identifier: GPL-2.0-or-later
"""Where the services of this machine read the files that hook the helpers in, asked of
the services themselves: dbus-daemon (its system bus configuration), polkitd (the
actions directory built into it), systemd (systemd-analyze unit-paths) and udev (the
rules directories built into udevadm; udev(7)'s list where udev is not installed).

    cd tests/integration && python3 -m harness.system_dirs PATH...

prints one line per PATH that belongs to a service which does not read it, and exits 1
if there was one (paths of other kinds are left alone)."""

import fnmatch
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

# (service, what, the meson option of its directory, file pattern)
KINDS = [
    ("dbus-daemon", "policy", "dbus_policy_dir", "*/dbus-1/system.d/*.conf"),
    ("dbus-daemon", "activation", "dbus_system_services_dir",
     "*/dbus-1/system-services/*.service"),
    ("polkitd", "actions", "polkit_actions_dir", "*/polkit-1/actions/*.policy"),
    ("systemd", "units", "systemd_system_unit_dir", "*/systemd/system/*.service"),
    ("udev", "rules", "udev_rules_dir", "*/udev/rules.d/*.rules"),
]

DBUS_SYSTEM_CONF = ("/usr/share/dbus-1/system.conf", "/etc/dbus-1/system.conf")
# dbus-daemon(1), <standard_system_servicedirs/>.
DBUS_STANDARD_SERVICE_DIRS = ("/usr/local/share/dbus-1/system-services",
                              "/usr/share/dbus-1/system-services",
                              "/lib/dbus-1/system-services")
POLKITD = ("/usr/lib/polkit-1/polkitd", "/usr/libexec/polkitd", "/usr/lib/polkit-1/polkitd")
# udev(7) of systemd 252.
UDEV_RULES_DIRS = ("/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                   "/usr/lib/udev/rules.d", "/lib/udev/rules.d")


def _real(path):
    return os.path.realpath(path)


def _strings(binary, pattern):
    """The paths matching pattern among the strings of a program file."""
    data = Path(binary).read_bytes()
    return {m.decode() for m in re.findall(pattern, data)}


def _dbus_dirs():
    policy, services = set(), set()
    for conf in DBUS_SYSTEM_CONF:
        if not os.path.exists(conf):
            continue
        root = ET.parse(conf).getroot()
        base = os.path.dirname(conf)
        for element in root.iter("includedir"):
            policy.add(os.path.join(base, element.text.strip()))
        for element in root.iter("servicedir"):
            services.add(os.path.join(base, element.text.strip()))
        if root.find("standard_system_servicedirs") is not None:
            services.update(DBUS_STANDARD_SERVICE_DIRS)
    return policy, services


def _polkit_dirs():
    for program in POLKITD:
        if os.path.exists(program):
            found = _strings(program, rb"/[\w/.-]*/polkit-1/actions(?=\0)")
            if found:
                return found
    raise RuntimeError("polkitd is not installed: where it reads its actions is unknown")


def _systemd_dirs():
    out = subprocess.run(["systemd-analyze", "unit-paths"], capture_output=True, text=True,
                         check=True).stdout
    return set(out.split())


def _udev_dirs():
    udevadm = shutil.which("udevadm") or ("/bin/udevadm" if os.path.exists("/bin/udevadm")
                                          else None)
    if udevadm is not None:
        found = _strings(udevadm, rb"/[\w/.-]*/udev/rules\.d(?=\0)")
        if found:
            return found
    return set(UDEV_RULES_DIRS)


def read_dirs():
    """{(service, what): set of real directories the service reads}."""
    policy, services = _dbus_dirs()
    dirs = {
        ("dbus-daemon", "policy"): policy,
        ("dbus-daemon", "activation"): services,
        ("polkitd", "actions"): _polkit_dirs(),
        ("systemd", "units"): _systemd_dirs(),
        ("udev", "rules"): _udev_dirs(),
    }
    return {key: {_real(d) for d in value} for key, value in dirs.items()}


def kind_of(path):
    """The KINDS row of an installed path, or None."""
    for row in KINDS:
        if fnmatch.fnmatch(str(path), row[3]):
            return row
    return None


def unread(paths, dirs=None):
    """[(path, KINDS row)] of the paths whose service does not read the directory they
    are in (paths as they are, or would be, installed on this machine)."""
    dirs = read_dirs() if dirs is None else dirs
    found = []
    for path in paths:
        row = kind_of(path)
        if row is not None and _real(os.path.dirname(path)) not in dirs[(row[0], row[1])]:
            found.append((str(path), row))
    return found


def main(argv):
    misplaced = unread(argv)
    for path, (service, what, option, _) in misplaced:
        print(f"{path}: {service} does not read it (its {what}; meson option {option})")
    return 1 if misplaced else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
