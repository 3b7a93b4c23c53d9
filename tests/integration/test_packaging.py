# SPDX-License-Identifier: GPL-2.0-or-later
"""What an installation puts on a laptop: the udev rules (read the way udev reads them
and played against the devices of a module and of its neighbours), the tree that
`meson install --destdir` lays out, where a fresh set-up with the default prefix puts
the files that dbus-daemon, polkitd, systemd and udev read (asked of them,
harness/system_dirs.py), and the manual pages as man shows them."""

import configparser
import fnmatch
import json
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from harness import system_dirs

REPO = Path(__file__).resolve().parents[2]
RULES = REPO / "data" / "77-quil-helper.rules"
UNITS = ("quil-helper-mbim.service", "quil-helper-dbus.service")

# --- udev rules ------------------------------------------------------------------------

_TOKEN = re.compile(r'\s*([A-Z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$)')
MATCH_KEYS = re.compile(r"(ACTION|SUBSYSTEM|KERNEL|DEVPATH|ENV\{\w+\}|ATTR\{\w+\}|ATTRS\{\w+\})$")
ASSIGN_KEYS = re.compile(r"(ENV\{\w+\}|TAG|GOTO|LABEL)$")


def parse_rules(text):
    """[(line number, [(key, op, value), ...])]; AssertionError on a line udev would
    not read as we mean it."""
    rules = []
    for n, line in enumerate(text.splitlines(), start=1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        tokens, pos = [], 0
        while pos < len(line):
            m = _TOKEN.match(line, pos)
            assert m, f"line {n}: cannot read {line[pos:]!r}"
            tokens.append(m.groups())
            pos = m.end()
        for key, op, _ in tokens:
            if op in ("==", "!="):
                assert MATCH_KEYS.match(key), f"line {n}: unexpected match key {key}"
            else:
                assert ASSIGN_KEYS.match(key), f"line {n}: unexpected assignment {key}{op}"
        rules.append((n, tokens))
    return rules


def value_matches(pattern, value):
    # udev: shell glob, "|" separates alternatives.
    return value is not None and any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


class Device:
    """What udev sees of an event: the device's own keys and its parents' ATTRS."""

    def __init__(self, subsystem, kernel, action="add", env=None, attr=None, parents=()):
        self.keys = {"ACTION": action, "SUBSYSTEM": subsystem, "KERNEL": kernel}
        self.env = dict(env or {})
        self.attr = dict(attr or {})
        self.chain = [self.attr, *parents]  # ATTRS: one device of the chain has all
        self.tags = set()

    def lookup(self, key):
        if key.startswith("ENV{"):
            return self.env.get(key[4:-1])
        if key.startswith("ATTR{"):
            return self.attr.get(key[5:-1])
        return self.keys.get(key)


def run_rules(rules, dev):
    """Applies the rules to dev as udev does (matches, then assignments; GOTO skips to
    its LABEL)."""
    skip_to = None
    for _, tokens in rules:
        label = next((v for k, _, v in tokens if k == "LABEL"), None)
        if skip_to is not None:
            if label == skip_to:
                skip_to = None
            continue
        matches = [(k, op, v) for k, op, v in tokens if op in ("==", "!=")]
        attrs = [(k[6:-1], op, v) for k, op, v in matches if k.startswith("ATTRS{")]
        ok = all((op == "==") == value_matches(v, dev.lookup(k))
                 for k, op, v in matches if not k.startswith("ATTRS{"))
        if attrs:
            ok = ok and any(all((op == "==") == value_matches(v, a.get(k)) for k, op, v in attrs)
                            for a in dev.chain)
        if not ok:
            continue
        for key, op, value in tokens:
            if key == "GOTO":
                skip_to = value
            elif key == "TAG":
                dev.tags.add(value)
            elif key.startswith("ENV{"):
                name = key[4:-1]
                if op == "+=" and dev.env.get(name):
                    dev.env[name] = f"{dev.env[name]} {value}"
                elif op in ("=", ":=", "+="):
                    dev.env[name] = value
    return dev


def usb_parents(vid, pid, interface="00"):
    return [{"bInterfaceNumber": interface}, {"idVendor": vid, "idProduct": pid}]


def usb_device(vid, pid, action="add"):
    return Device("usb", "1-3", action=action, env={"DEVTYPE": "usb_device"},
                  attr={"idVendor": vid, "idProduct": pid})


@pytest.fixture(scope="module")
def rules():
    return parse_rules(RULES.read_text())


# (what, device, ModemManager told to ignore it)
PORTS = [
    ("AT port of 3f1e:0a12", lambda: Device("tty", "ttyUSB1", parents=usb_parents("3f1e", "0a12", "02")), True),
    ("AT port of 3f1e:0a14", lambda: Device("tty", "ttyUSB1", parents=usb_parents("3f1e", "0a14", "02")), True),
    ("AT port of a PCIe module", lambda: Device("wwan", "wwan0at0"), True),
    ("MBIM port of 3f1e:0a12", lambda: Device("usbmisc", "cdc-wdm0", parents=usb_parents("3f1e", "0a12")), False),
    ("MBIM port of a PCIe module", lambda: Device("wwan", "wwan0mbim0"), False),
    ("another maker's serial port", lambda: Device("tty", "ttyUSB1", parents=usb_parents("1199", "9071", "02")), False),
    ("a tty of the vendor's other product", lambda: Device("tty", "ttyUSB0", parents=usb_parents("3f1e", "f00f")), False),
]


@pytest.mark.parametrize("what, make, ignored", PORTS, ids=[p[0] for p in PORTS])
def test_modem_manager_keeps_away_from_the_at_port_only(rules, what, make, ignored):
    dev = run_rules(rules, make())
    assert (dev.env.get("ID_MM_PORT_IGNORE") == "1") == ignored, dev.env


WANTS = {"quil-helper-mbim.service", "quil-helper-dbus.service"}
# (what, device, both helpers started)
ARRIVALS = [
    ("3f1e:0a12", lambda: usb_device("3f1e", "0a12"), True),
    ("3f1e:0a13", lambda: usb_device("3f1e", "0a13"), True),
    ("4a7d:8115", lambda: usb_device("4a7d", "8115"), True),
    ("fastboot mode 3f1e:f00f", lambda: usb_device("3f1e", "f00f"), True),
    ("PCIe module's AT port", lambda: Device("wwan", "wwan0at0"), True),
    ("module's change event", lambda: usb_device("3f1e", "0a12", action="change"), True),
    ("a mouse", lambda: usb_device("046d", "c077"), False),
    ("an interface of the module", lambda: Device("usb", "1-3:1.0", env={"DEVTYPE": "usb_interface"},
                                                  attr={"bInterfaceNumber": "00"},
                                                  parents=[{"idVendor": "3f1e", "idProduct": "0a12"}]), False),
    ("module removed", lambda: usb_device("3f1e", "0a12", action="remove"), False),
]


@pytest.mark.parametrize("what, make, started", ARRIVALS, ids=[a[0] for a in ARRIVALS])
def test_the_module_starts_both_helpers(rules, what, make, started):
    dev = run_rules(rules, make())
    wants = set(dev.env.get("SYSTEMD_WANTS", "").split())
    if started:
        assert "systemd" in dev.tags and wants == WANTS, (dev.tags, dev.env)
    else:
        assert "systemd" not in dev.tags and not wants, (dev.tags, dev.env)


def test_rules_run_before_modem_manager_reads_them():
    # ModemManager decides on its ports in 80-mm-candidate.rules.
    assert RULES.name < "80-mm-candidate.rules"


def test_udevadm_verify_accepts_the_rules():
    udevadm = shutil.which("udevadm")
    if udevadm is None:
        pytest.skip("no udevadm")
    probe = subprocess.run([udevadm, "verify", "--help"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("this udevadm has no verify (systemd < 253)")
    result = subprocess.run([udevadm, "verify", str(RULES)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


# --- the installed tree ----------------------------------------------------------------


def meson_options(build_dir):
    out = subprocess.run(["meson", "introspect", "--buildoptions", str(build_dir)],
                         capture_output=True, text=True, check=True).stdout
    return {o["name"]: o["value"] for o in json.loads(out)}


def built_targets(build_dir):
    out = subprocess.run(["meson", "introspect", "--targets", str(build_dir)],
                         capture_output=True, text=True, check=True).stdout
    return {t["name"] for t in json.loads(out)}


@pytest.fixture(scope="module")
def installed(build_dir, tmp_path_factory):
    """(destdir, prefix) of a `meson install` of the build into a fresh DESTDIR."""
    dest = tmp_path_factory.mktemp("destdir")
    result = subprocess.run(["meson", "install", "-C", str(build_dir), "--destdir", str(dest),
                             "--no-rebuild", "--quiet"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return dest, Path(meson_options(build_dir)["prefix"])


def one_file(dest, pattern):
    found = sorted(p for p in dest.rglob("*") if p.is_file() and fnmatch.fnmatch(
        "/" + str(p.relative_to(dest)), pattern))
    assert len(found) == 1, f"{pattern}: {found}"
    return found[0]


def read_unit(path):
    # Units repeat no keys here; the first-level keys are what systemd reads.
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read_string(path.read_text())
    return parser


def test_programs_are_installed_in_sbin(installed):
    dest, prefix = installed
    for program in ("quil-helper-dbus", "quil-helper-mbim"):
        path = dest / str(prefix).lstrip("/") / "sbin" / program
        assert path.is_file() and path.stat().st_mode & 0o111, path


def test_bus_policy_and_activation_file_name_the_service(installed):
    dest, _ = installed
    policy = ET.parse(one_file(dest, "*/share/dbus-1/system.d/com.quillon.helper.conf"))
    owners = [p.get("user") for p in policy.getroot().iter("policy")
              if any(a.get("own") == "com.quillon.helper" for a in p.iter("allow"))]
    assert owners == ["root"]
    activation = read_unit(one_file(dest, "*/share/dbus-1/system-services/com.quillon.helper.service"))
    # Through the alias that enabling the unit makes: a disabled unit is not activated.
    assert dict(activation["D-BUS Service"]) == {
        "Name": "com.quillon.helper", "Exec": "/bin/false", "User": "root",
        "SystemdService": "dbus-com.quillon.helper.service"}
    # Clients may read the helper's properties (its version).
    default = next(p for p in policy.getroot().iter("policy") if p.get("context") == "default")
    readable = {a.get("send_member") for a in default.iter("allow")
                if a.get("send_interface") == "org.freedesktop.DBus.Properties"}
    assert readable == {"Get", "GetAll"}


def test_interface_description_is_installed(installed):
    dest, _ = installed
    path = one_file(dest, "*/share/dbus-1/interfaces/com.quillon.helper.xml")
    assert path.read_bytes() == (REPO / "dbus-helper/generated/com.quillon.helper.xml").read_bytes()
    interface = ET.parse(path).getroot().find("interface")
    assert interface.get("name") == "com.quillon.helper"
    properties = {p.get("name"): (p.get("type"), p.get("access"))
                  for p in interface.iter("property")}
    assert properties == {"daemonVersion": ("s", "read"), "moduleState": ("s", "read"),
                          "flashRunning": ("(si)", "read"), "moduleRow": ("(ssss)", "read"),
                          "resetLine": ("(ssis)", "read"), "firmwareVersion": ("s", "read")}
    methods = {m.get("name"): [(a.get("type"), a.get("direction")) for a in m.iter("arg")]
               for m in interface.iter("method")}
    assert methods["GetFlashHistory"] == [("u", "in"), ("aa{sv}", "out")]


def test_units_start_on_demand_and_share_the_queues(installed):
    dest, prefix = installed
    units = {name: read_unit(one_file(dest, f"*/systemd/system/{name}")) for name in UNITS}
    mbim, dbus = units["quil-helper-mbim.service"], units["quil-helper-dbus.service"]
    for name, unit in units.items():
        program = name.removesuffix(".service")
        assert unit["Service"]["ExecStart"] == f"{prefix}/sbin/{program}"
        assert unit["Service"]["PrivateIPC"] == "yes"
        # Not pulled in at every boot: the udev rule and the bus start them.
        assert "WantedBy" not in (unit["Install"] if unit.has_section("Install") else {})
    # One working directory and one IPC namespace: the queue keys come from both.
    assert mbim["Service"]["WorkingDirectory"] == dbus["Service"]["WorkingDirectory"]
    assert mbim["Unit"]["JoinsNamespaceOf"] == "quil-helper-dbus.service"
    assert dbus["Unit"]["JoinsNamespaceOf"] == "quil-helper-mbim.service"
    # Beside ModemManager: after it, and mbim-proxy outlives the helper.
    assert "ModemManager.service" in mbim["Unit"]["After"].split()
    assert "ModemManager.service" not in mbim["Unit"].get("Wants", "").split()
    assert mbim["Service"]["KillMode"] == "process"
    # D-Bus activation.
    assert dbus["Service"]["Type"] == "dbus"
    assert dbus["Service"]["BusName"] == "com.quillon.helper"
    assert dbus["Install"]["Alias"] == "dbus-com.quillon.helper.service"
    # Each names its manual page, one that the project writes.
    for name, unit in units.items():
        pages = re.findall(r"man:([\w-]+)\((\d)\)", unit["Unit"]["Documentation"])
        assert (name.removesuffix(".service"), "8") in pages
        for page, section in pages:
            assert (REPO / "doc" / f"{page}.{section}.scd").is_file(), page


def systemd_seconds(text):
    """A systemd time span ("30min", "90s", "1h 30min", "20") in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600, "hr": 3600}
    parts = re.findall(r"(\d+)\s*([a-z]*)", text)
    assert parts and "".join(n + u for n, u in parts) == text.replace(" ", ""), text
    return sum(int(n) * units[u] for n, u in parts)


def test_a_stop_signals_the_daemon_alone_and_waits_for_its_flash(installed):
    """systemctl stop (and a restart) must reach the daemon only: the flash tools it
    started (qdl, fastboot, the dialog) run on to their end, which the daemon waits for
    before it ends, and systemd waits longer than the slowest flash can take (nine
    fastboot steps of 2 min without a word, each killed 5 s later, and the reboot's
    minute: 21 min)."""
    dest, _ = installed
    for name in UNITS:
        service = read_unit(one_file(dest, f"*/systemd/system/{name}"))["Service"]
        assert service["KillMode"] == "process", name
        assert systemd_seconds(service["TimeoutStopSec"]) >= 9 * 125 + 65, name


def test_udev_rules_are_installed(installed):
    dest, _ = installed
    assert one_file(dest, "*/udev/rules.d/77-quil-helper.rules").read_text() == RULES.read_text()


def test_man_pages_are_installed_when_built(installed, build_dir):
    targets = built_targets(build_dir)
    pages = {"quil-helper-dbus.8": "man8", "quil-helper-mbim.8": "man8", "quilctl.1": "man1"}
    if not set(pages) & targets:
        pytest.skip("built without scdoc")
    dest, _ = installed
    for page, section in pages.items():
        text = one_file(dest, f"*/share/man/{section}/{page}").read_text()
        assert text.startswith(".") and page.split(".")[0] in text


def test_quilctl_and_its_completion_are_installed_when_built(installed, build_dir):
    if "quilctl" not in built_targets(build_dir):
        pytest.skip("no quilctl in this build")
    dest, prefix = installed
    assert (dest / str(prefix).lstrip("/") / "bin" / "quilctl").is_file()
    completions = [p for p in dest.rglob("*") if p.parent.name == "completions" and
                   "bash-completion" in str(p)]
    assert [p.name for p in completions] == ["quilctl"]
    fish = one_file(dest, "*/share/fish/vendor_completions.d/quilctl.fish")
    assert fish.read_text() == (REPO / "quilctl" / "quilctl.fish").read_text()


def rendered(page):
    """The manual page as man shows it, without the terminal's overstrike."""
    env = dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="")
    result = subprocess.run(["man", "-l", str(page)], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    return re.sub(r".\x08", "", result.stdout)


@pytest.mark.parametrize("page", ["quil-helper-dbus.8", "quil-helper-mbim.8", "quilctl.1"])
def test_manual_pages_read_as_written(build_dir, page):
    path = build_dir / "doc" / page
    if not path.exists():
        pytest.skip("built without scdoc")
    if shutil.which("man") is None:
        pytest.skip("no man")
    text = rendered(path)
    # No scdoc markup left over: "default__X_", "_X_", "*bold*".
    assert not re.findall(r"\w__\w|(?<!\w)_\w+_(?!\w)|(?<![\w*])\*\w[^*\n]*\*", text)
    assert "\nEXAMPLES\n" in text


# --- where a fresh set-up with the default prefix installs ------------------------------

@pytest.fixture(scope="module")
def host_read_dirs():
    try:
        return system_dirs.read_dirs()
    except RuntimeError as error:
        pytest.skip(str(error))


@pytest.mark.parametrize("prefix", [None, "/usr"], ids=["default-prefix", "prefix-usr"])
def test_files_land_where_their_services_read_them(tmp_path, host_read_dirs, prefix):
    """A new user's `meson setup build && meson install`: every file that dbus-daemon,
    polkitd, systemd or udev reads lands where it reads it, or meson setup said so in
    one warning line naming the option to set (with a prefix other than /usr, where
    dbus-daemon and polkitd read nothing)."""
    build = tmp_path / "build"
    args = ["meson", "setup", str(build), str(REPO), "-Dtests=disabled"]
    if prefix:
        args.append(f"--prefix={prefix}")
    setup = subprocess.run(args, capture_output=True, text=True)
    assert setup.returncode == 0, setup.stdout + setup.stderr
    dest = tmp_path / "dest"
    # Only these files: nothing needs to be built for them.
    install = subprocess.run(["meson", "install", "-C", str(build), "--destdir", str(dest),
                              "--tags", "integration", "--no-rebuild", "--quiet"],
                             capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    paths = ["/" + str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file()]
    kinds = {system_dirs.kind_of(path)[1] for path in paths if system_dirs.kind_of(path)}
    assert kinds == {"policy", "activation", "actions", "units", "rules"}, paths
    assert any(p.endswith("/dbus-1/interfaces/com.quillon.helper.xml") for p in paths), paths

    warnings = [line for line in setup.stdout.splitlines() if "WARNING:" in line and
                "will not read" in line]
    unread = system_dirs.unread(paths, host_read_dirs)
    if not unread:
        assert warnings == []
        return
    assert len(warnings) == 1, setup.stdout
    for path, (service, _, option, _) in unread:
        assert service in warnings[0] and f"-D{option}=" in warnings[0], (path, warnings[0])
        assert str(Path(path).parent) in warnings[0], (path, warnings[0])
    # With /usr as the prefix everything is where it is read.
    assert prefix is None, unread


def test_radio_rules_example_is_documentation_not_policy(installed):
    dest, _ = installed
    example = one_file(dest, "*/share/doc/quil-helper/examples/50-quillon-radio.rules")
    assert "com.quillon.helper.radio" in example.read_text()
    assert not [p for p in dest.rglob("*.rules") if "polkit-1" in p.parts]


def test_configuration_examples_are_documentation(installed):
    """The settings file and the hardware file are examples under doc/: nothing of the
    daemons' configuration is installed in /etc (no conffile, no prompt at upgrade)."""
    dest, _ = installed
    settings = one_file(dest, "*/share/doc/quil-helper/examples/quil-helper.conf")
    assert all(line.startswith("#") or not line.strip()
               for line in settings.read_text().splitlines())
    assert "[Module 3f1e:0a20]" in one_file(
        dest, "*/share/doc/quil-helper/examples/60-acme-kt310.conf").read_text()
    assert not [p for p in dest.rglob("*") if "quil-helper" in p.parts and
                "etc" in p.relative_to(dest).parts]
