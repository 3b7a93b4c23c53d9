# SPDX-License-Identifier: GPL-2.0-or-later
"""The real ModemManager (Debian's package modemmanager) in a sandbox, beside the helpers.

Without udev (--test-no-udev) ModemManager learns of ports only from kernel events that
the test reports (an initial file, then `mmcli --report-kernel-event`), and reads what
udev would have told it from /sys and from its port rules. So the sandbox gets:
- the module in the sandbox's made-up /sys (harness/sysfs.py, the same description the
  daemons read): the USB device 3f1e:0a12 at DEVICE with its cdc_mbim interface
  (usbmisc cdc-wdm0, net wwan0) and its AT interface (driver option, tty ttyUSB1), laid
  by the test or here; and a mains supply that is online;
- the effect of the project's udev rule: udev-less, ModemManager reads only its own rule
  files (NN-mm-*.rules in /lib/udev/rules.d) with a simple matcher (a '*' pattern at
  most: no character classes, no alternatives, no TAG), so the lines of
  data/77-quil-helper.rules that set ID_MM_PORT_IGNORE are written in that dialect
  (mm_port_rules) to 77-mm-quil-helper.rules, laid over the rules dir (ignore_rule=True);
- the module itself: the MBIM simulator with "connection_manager" (a port that does not
  answer device services is taken for no MBIM port at all) linked as /dev/cdc-wdm0,
  the AT simulator as /dev/ttyUSB1, set up by the test.

ModemManager runs only in the sandbox: in its mount namespace (the /sys and rules
above), on its private bus (started with ModemManager's own bus policy, so the helpers
meet it as root does on a laptop), in its network namespace (mbim-proxy's abstract
socket, shared with the MBIM helper). Its log is <sandbox>/ModemManager-log.out.

    mm = ModemManager(sb, ignore_rule=True)   # starts the bus if needed, waits for the name
    path, modem = mm.wait_modem()             # a modem of the module, as a Modem record
    mm.enable(path); mm.wait_modem(state=REGISTERED)
    mm.report("remove", "tty", "ttyUSB1")     # a later kernel event
"""

import time
from dataclasses import dataclass
from pathlib import Path

from gi.repository import Gio, GLib

from . import sysfs

MODEM_MANAGER = Path("/usr/sbin/ModemManager")
MMCLI = Path("/usr/bin/mmcli")
# Debian 12 keeps the bus policy of its ModemManager in /etc; later ones in /usr/share.
BUS_POLICIES = (Path("/usr/share/dbus-1/system.d/org.freedesktop.ModemManager1.conf"),
                Path("/etc/dbus-1/system.d/org.freedesktop.ModemManager1.conf"))
MISSING = ("ModemManager is not installed (Debian's package modemmanager, which "
           "scripts/install-deps.sh installs)")

NAME = "org.freedesktop.ModemManager1"
PATH = "/org/freedesktop/ModemManager1"
MODEM_IFACE = "org.freedesktop.ModemManager1.Modem"
MODEM_3GPP_IFACE = "org.freedesktop.ModemManager1.Modem.Modem3gpp"

# The module's USB device: ModemManager's Device uid of its modem.
DEVICE = "/sys" + sysfs.MODULE_PATH
MODULE_DEVICE = sysfs.MODULE_DEVICE
# The module's ports, as kernel events name them, in the order they are announced.
PORTS = (("usbmisc", "cdc-wdm0"), ("net", "wwan0"), ("tty", "ttyUSB1"))
# MMModemPortType
PORT_NET, PORT_AT, PORT_MBIM, PORT_IGNORED = 2, 3, 7, 9
# MMModemState
DISABLED, ENABLED, REGISTERED = 3, 6, 8

PROJECT_RULES = Path(__file__).resolve().parents[3] / "data" / "77-quil-helper.rules"
RULES_DIR = "/lib/udev/rules.d"
RULE_FILE = "77-mm-quil-helper.rules"


def available():
    return MODEM_MANAGER.exists() and MMCLI.exists() and bus_policy() is not None


def bus_policy():
    return next((p for p in BUS_POLICIES if p.exists()), None)


# --- the project's port rule in ModemManager's dialect ---------------------------------


def _alternatives(match):
    """"a|b" alternatives of one key=="value" match, with a character class widened
    to '*' (ModemManager's matcher knows '*' only)."""
    key, _, value = match.partition("==")
    values = value.strip('"').split("|")
    out = []
    for v in values:
        while "[" in v and "]" in v[v.index("["):]:
            start = v.index("[")
            v = v[:start] + "*" + v[v.index("]", start) + 1:]
        while "**" in v:
            v = v.replace("**", "*")
        out.append(f'{key}=="{v}"')
    return out


def mm_port_rules(udev_rules):
    """The rules of a udev rules text that set ID_MM_PORT_IGNORE, one per alternative,
    as ModemManager's udev-less mode can read them."""
    lines = []
    for line in udev_rules.splitlines():
        line = line.strip()
        if line.startswith("#") or 'ENV{ID_MM_PORT_IGNORE}="1"' not in line:
            continue
        items = [item.strip() for item in line.split(",")]
        matches = [item for item in items if "==" in item]
        combos = [[]]
        for match in matches:
            combos = [c + [alt] for c in combos for alt in _alternatives(match)]
        lines += [", ".join(c + ['ENV{ID_MM_PORT_IGNORE}="1"']) for c in combos]
    return "".join(line + "\n" for line in lines)


# --- ModemManager ---------------------------------------------------------------------


@dataclass
class Modem:
    path: str
    device: str
    state: int
    ports: dict  # name -> MMModemPortType
    operator: str


def _prepare(sb, ignore_rule):
    """The module in the sandbox's /sys (laid by the test already, or here at work), a
    mains supply online and, with ignore_rule, the port rule: once per sandbox (a
    ModemManager started again in it finds them as the first one left them)."""
    rules = sb.root / "mm-rules"
    if rules.exists():
        return
    rules.mkdir()
    if MODULE_DEVICE not in sb.sysfs.usb_devices():
        sb.add_usb_module()
    sb.sysfs.add_mains()
    if ignore_rule:
        (rules / RULE_FILE).write_text(mm_port_rules(PROJECT_RULES.read_text()))
        argv = ["mount", "-t", "overlay", "overlay", "-o",
                f"ro,lowerdir={rules}:{RULES_DIR}", RULES_DIR]
        result = sb.run(argv)
        assert result.returncode == 0, (argv, result.stderr)


class ModemManager:
    """ModemManager started in the sandbox with the module's ports announced."""

    def __init__(self, sb, ignore_rule=True, ports=PORTS, timeout=10.0):
        self.sb = sb
        _prepare(sb, ignore_rule)
        sb.start_bus(include=[bus_policy()])
        self.client = sb.dbus_client()
        events = sb.root / "mm-kernel-events"
        events.write_text("".join(f"action=add,subsystem={s},name={n}\n" for s, n in ports))
        self.log_path = sb.root / "ModemManager-log.out"
        self.daemon = sb.start_daemon(
            [MODEM_MANAGER, "--test-no-udev", "--no-auto-scan", "--test-no-suspend-resume",
             "--test-no-qrtr", f"--initial-kernel-events={events}", "--log-level=DEBUG",
             "--log-relative-timestamps", f"--log-file={self.log_path}"], name="ModemManager")
        self._wait(lambda: self.client.name_has_owner(NAME), timeout, f"{NAME} on the bus")

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if not self.daemon.alive():
                raise AssertionError(f"ModemManager ended waiting for {what}:\n{self.log_tail()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} after {timeout} s:\n{self.log_tail()}")
            time.sleep(0.1)

    def log_tail(self, lines=40):
        try:
            text = self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def modems(self):
        """Its modem objects, {path: Modem}."""
        reply = self.client.connection.call_sync(
            NAME, PATH, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", None,
            GLib.VariantType("(a{oa{sa{sv}}})"), Gio.DBusCallFlags.NO_AUTO_START, 5000, None)
        modems = {}
        for path, interfaces in reply.unpack()[0].items():
            modem = interfaces.get(MODEM_IFACE)
            if modem is None:
                continue
            modems[path] = Modem(path, modem.get("Device", ""), modem.get("State", 0),
                                 dict(modem.get("Ports", [])),
                                 interfaces.get(MODEM_3GPP_IFACE, {}).get("OperatorCode", ""))
        return modems

    def wait_modem(self, state=None, operator=None, timeout=20.0):
        """The module's modem once ModemManager lists it (in `state`, registered on
        `operator`, when given): (path, Modem)."""
        def found():
            for path, modem in self.modems().items():
                if modem.device == DEVICE and (state is None or modem.state == state) and \
                        (operator is None or modem.operator == operator):
                    return path, modem
            return None
        return self._wait(found, timeout, f"modem of {DEVICE} (state {state}, operator "
                                          f"{operator}): {self.modems()!r}")

    def wait_no_modem(self, timeout=10.0):
        self._wait(lambda: not self.modems(), timeout, "end of every modem")

    def mmcli(self, *args, timeout=30):
        result = self.sb.run([MMCLI, *args], timeout=timeout)
        assert result.returncode == 0, (args, result.stdout, result.stderr, self.log_tail())
        return result.stdout

    def enable(self, path):
        """What an administrator's `mmcli -m N --enable` does; waits until registered."""
        self.mmcli("-m", path, "--enable")
        return self.wait_modem(state=REGISTERED)

    def report(self, action, subsystem, name):
        """A kernel event of one port, as udev would have passed it on."""
        self.mmcli(f"--report-kernel-event=action={action},subsystem={subsystem},name={name}")

    def report_ports(self, action, ports=PORTS):
        for subsystem, name in ports:
            self.report(action, subsystem, name)

