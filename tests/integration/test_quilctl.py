# SPDX-License-Identifier: GPL-2.0-or-later
"""quilctl, the command-line client, against the real daemons in a sandbox: it runs
inside the sandbox (sb.run), where the private bus is the default system bus.

Rigs: both daemons with the simulated AT modem as /dev/ttyUSB1 (named commands, a
fastboot flash through the bootloader, versions and calls told with -v, refusals of a
polkit that says no), the D-Bus helper alone (EDL flashing with the module in download
mode, the monitor fed by control messages played on queue 1), an older helper without
its version property, and no helper at all. Without a sandbox: quilctl --help against
quilctl(1), and the bash and fish completions against quilctl itself."""

import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pytest

from harness import firmware
from harness.history import settle_firmware_question

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sim"))
import at_modem  # noqa: E402
from dbus_ready import wait_exported  # noqa: E402
from harness.firmware import fake_qdl, make_edl_package, program_xml  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
MODULE = "3f1e:0a12"
DOWNLOAD_MODE = "05c6:9008"
CONTROL = 2
SIM_STATE, FASTBOOT_PROGRESS = 0x11, 0x100B
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"


def quilctl_path(sb):
    return sb.build_dir / "quilctl" / "quilctl"


def quilctl(sb, *args, timeout=60):
    return sb.run([quilctl_path(sb), *args], timeout=timeout)


def quilctl_as_nobody(sb, *args, timeout=30):
    """quilctl run by another local user: root is allowed without asking polkit."""
    return sb.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   quilctl_path(sb), *args], timeout=timeout)


def one_line(text):
    """The text is exactly one line."""
    return text.endswith("\n") and text.count("\n") == 1


def json_failure(text):
    """The one JSON object that --json writes for a failure."""
    assert one_line(text), text
    failure = json.loads(text)
    assert set(failure) <= {"error", "status", "message", "action"}, failure
    return failure


def project_version(build_dir):
    out = subprocess.run(["meson", "introspect", "--projectinfo", str(build_dir)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)["version"]


@pytest.fixture
def daemons(sandbox):
    """Starts the daemons a rig needs and stops them (and the modem) after the test;
    fails the test when a sanitizer build reported a fault."""
    started, modems = [], []

    def start(mbim=True, modem=True, setup=None, polkit="allow"):
        """setup(modem) runs before the daemons start; polkit: the stand-in's mode."""
        sandbox.start_bus(polkit=polkit)
        if modem:
            m = at_modem.AtModem(sandbox.root)
            modems.append(m)
            sandbox.link_dev("ttyUSB1", m.slave)
        if setup is not None:
            setup(modems[0] if modems else None)
        if mbim:
            started.append(sandbox.start_mbim_helper())
            sandbox.log.wait_for(r"Enter to loop: get request and deal!", timeout=10)
        started.append(sandbox.start_dbus_helper())
        client = sandbox.dbus_client()
        wait_exported(client)
        return modems[0] if modems else None

    yield start
    for daemon in started:
        daemon.stop_checked()
    for m in modems:
        m.stop()


# --- named commands and raw requests ------------------------------------------------

# argv, exit status, human stdout, the JSON reply, what the AT port received (None:
# not checked).
REQUESTS = [
    pytest.param(["fw-version"], 0, "KT300.1.2.3.4_20261201\n",
                 {"serviceid": 1, "cid": 0x1002, "command": "fw-version", "rtcode": 0,
                  "len": 22, "payload": "KT300.1.2.3.4_20261201"}, b"AT+CGMR\r\n\r\n",
                 id="fw-version"),
    pytest.param(["imei"], 0, "861234560123456\n",
                 {"serviceid": 1, "cid": 0x1006, "command": "imei", "rtcode": 0, "len": 15,
                  "payload": "861234560123456"}, None, id="imei"),
    pytest.param(["sar-state"], 0, "1\n",
                 {"serviceid": 1, "cid": 0x4002, "command": "sar-state", "rtcode": 0,
                  "len": 1, "payload": "1"}, None, id="sar-state"),
    # Served by the D-Bus helper: its payload brings its own newline, not doubled.
    pytest.param(["port-state"], 0, "normalport\n",
                 {"serviceid": 1, "cid": 0x2001, "command": "port-state", "rtcode": 0,
                  "len": 11, "payload": "normalport\n"}, b"", id="port-state"),
    pytest.param(["sar-enable", "1"], 0, "OK\n",
                 {"serviceid": 1, "cid": 0x4001, "command": "sar-enable", "rtcode": 0,
                  "len": 2, "payload": "OK"}, b"AT+BODYSAREN=1\r\n\r\n", id="sar-enable-1"),
    # A value that starts with "-" is a value, not an option.
    pytest.param(["sar-on", "-1,2"], 0, "OK\n",
                 {"serviceid": 1, "cid": 0x4005, "command": "sar-on", "rtcode": 0,
                  "len": 2, "payload": "OK"}, b"AT+BODYSARON=1,-1,2\r\n\r\n",
                 id="sar-on-dash-value"),
    pytest.param(["raw", "0x5000"], 1, "",
                 {"serviceid": 1, "cid": 0x5000, "command": None, "rtcode": 1, "len": 5,
                  "payload": "ERROR"}, b"", id="raw-unknown-cid"),
    # Decimal cid, another service id, options after the command.
    pytest.param(["raw", "8194", "--serviceid", "3"], 0, " 3f1e,0a12\n",
                 {"serviceid": 3, "cid": 0x2002, "command": "oem-usb-id",
                  "rtcode": 0, "len": 10, "payload": " 3f1e,0a12"}, None,
                 id="raw-decimal-serviceid"),
]


@pytest.mark.parametrize("args, status, human, reply, received", REQUESTS)
def test_request_human_and_json(sandbox, daemons, args, status, human, reply, received):
    sandbox.set_module(MODULE)
    modem = daemons()
    # The D-Bus helper asks the module at work its firmware version first.
    settle_firmware_question(sandbox, modem)

    plain = quilctl(sandbox, *args)
    assert (plain.returncode, plain.stdout) == (status, human), plain.stderr
    if status == 0:
        assert plain.stderr == ""
    else:
        assert plain.stderr == f"quilctl: {args[1]} failed: {reply['payload']}\n"

    as_json = quilctl(sandbox, "--json", *args)
    assert as_json.returncode == status, as_json.stderr
    assert one_line(as_json.stdout), as_json.stdout
    assert json.loads(as_json.stdout) == reply
    if status == 0:
        assert as_json.stderr == ""
    else:
        assert json_failure(as_json.stderr) == {
            "error": "failed", "status": 1, "message": f"{args[1]} failed: {reply['payload']}"}
    if received is not None:
        # Both runs reached the modem, each exactly once.
        assert modem.received() == received * 2


# --- the command line itself ------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["no-such-command"], r"unknown command 'no-such-command'"),
    (["sar-enable"], r"sar-enable needs a value"),
    (["fw-version", "1"], r"fw-version takes no value"),
    (["raw", "0xzz"], r"'0xzz' is no command id"),
    (["raw", "0x1002", "--jsn"], r"unknown option --jsn"),
    (["flash", "edl", "--ap", "A1"], r"--modem needs a value"),
    (["flash", "fastboot", "--modem", "snap"], r"would be read as another field"),
    (["--timeout", "0", "imei"], r"--timeout"),
    (["--serviceid", "one", "imei"], r"--serviceid"),
    (["--version", "imei"], r"--version takes no command"),
    ([], r"no command given"),
], ids=["unknown", "missing-value", "value-for-a-query", "bad-cid", "misspelt-option",
        "edl-without-modem", "misread-field", "timeout-zero", "serviceid-no-number",
        "version-and-command", "nothing"])
def test_usage_error(sandbox, args, message):
    # Refused before the bus is touched: no bus runs in this sandbox.
    result = quilctl(sandbox, *args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert one_line(result.stderr) and result.stderr.startswith("quilctl: "), result.stderr
    assert re.search(message, result.stderr), result.stderr
    # The same as JSON, also where the rest of the line cannot be parsed.
    as_json = quilctl(sandbox, *args, "--json") if args else quilctl(sandbox, "-j")
    assert (as_json.returncode, as_json.stdout) == (2, "")
    failure = json_failure(as_json.stderr)
    assert (failure["error"], failure["status"]) == ("usage", 2)
    assert re.search(message, failure["message"]), failure


def test_help_and_list(sandbox):
    result = quilctl(sandbox, "help", "sar-enable")
    assert result.returncode == 0
    assert result.stdout.startswith("Usage: quilctl sar-enable VALUE\n")
    assert quilctl(sandbox, "slot-set", "--help").stdout.startswith("Usage: quilctl slot-set VALUE")
    names = quilctl(sandbox, "list", "--names").stdout.split()
    assert {"raw", "list", "flash", "monitor", "fw-version", "slot-set"} <= set(names)
    table = json.loads(quilctl(sandbox, "--json", "list").stdout)
    rows = {r["name"]: (r["cid"], r["kind"], r["payload"], r["class"]) for r in table}
    assert rows["port-state"] == (0x2001, "local", "none", "query")
    assert rows["sar-enable"] == (0x4001, "set", "required", "radio")
    assert rows["module-reset"] == (0x0100, "action", "none", "configure")
    # Every class shows in the plain listing too.
    listing = quilctl(sandbox, "list").stdout
    assert re.search(r"^sar-enable +0x4001 +set +required +radio +switch body SAR", listing,
                     re.M), listing
    # The completion's words: the built-in commands, then every name of the table.
    assert [r["name"] for r in table] == names[-len(table):]


@pytest.mark.parametrize("bus", [True, False], ids=["bus-without-helper", "no-bus"])
def test_helper_absent(sandbox, bus):
    if bus:
        sandbox.start_bus()
    started = time.monotonic()
    result = quilctl(sandbox, "fw-version", timeout=10)
    elapsed = time.monotonic() - started
    assert result.returncode == 3, (result.stdout, result.stderr)
    assert elapsed < 1.0, elapsed
    assert result.stdout == ""
    assert one_line(result.stderr) and result.stderr.startswith("quilctl: "), result.stderr
    as_json = quilctl(sandbox, "--json", "fw-version", timeout=10)
    assert (as_json.returncode, as_json.stdout) == (3, "")
    assert json_failure(as_json.stderr)["error"] == "absent"
    # Its own version all the same.
    version = quilctl(sandbox, "--version", timeout=10)
    assert (version.returncode, version.stderr) == (0, "")
    assert version.stdout == (f"quilctl {project_version(sandbox.build_dir)}\n"
                              "quil-helper-dbus: not on the system bus\n")


# --- versions, calls told with -v, refusals ---------------------------------------------

def test_version_and_verbose_calls(sandbox, daemons):
    sandbox.set_module(MODULE)
    daemons()
    version = project_version(sandbox.build_dir)

    result = quilctl(sandbox, "--version")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"quilctl {version}\nquil-helper-dbus {version}\n"
    result = quilctl(sandbox, "--json", "-V")
    assert json.loads(result.stdout) == {"quilctl": version, "helperOnBus": True,
                                         "daemonVersion": version}
    # Any local user may read it: the bus policy lets the property through.
    nobody = quilctl_as_nobody(sandbox, "--version")
    assert (nobody.returncode, nobody.stdout) == (
        0, f"quilctl {version}\nquil-helper-dbus {version}\n")

    # -v: each call as it goes out and as it comes back, with its time; the output of
    # the command is the same as without.
    result = quilctl(sandbox, "-v", "fw-version")
    assert (result.returncode, result.stdout) == (0, "KT300.1.2.3.4_20261201\n")
    ms = r"\d+\.\d ms"
    assert re.fullmatch(
        rf"quilctl: -> connect\n"
        rf"quilctl: <- connect {ms} \(':1\.\d+',\)\n"
        rf"quilctl: -> sendMesg \(\(\(1, 4098\), 0, 0, ''\),\)\n"
        rf"quilctl: <- sendMesg {ms} \(\(\(1, 4098\), 0, 22, 'KT300\.1\.2\.3\.4_20261201'\),\)\n",
        result.stderr), result.stderr
    result = quilctl(sandbox, "--json", "--verbose", "raw", "0x5000")
    assert result.returncode == 1
    lines = [json.loads(line) for line in result.stderr.splitlines()]
    assert [(t.get("trace"), t.get("call")) for t in lines] == [
        ("call", "connect"), ("reply", "connect"), ("call", "sendMesg"), ("reply", "sendMesg"),
        (None, None)]
    assert lines[2]["args"] == [[[1, 0x5000], 0, 0, ""]]
    assert lines[3]["reply"] == [[[1, 0x5000], 1, 5, "ERROR"]] and lines[3]["ms"] >= 0
    assert lines[4] == {"error": "failed", "status": 1, "message": "0x5000 failed: ERROR"}
    # The version too is one call, and one that does not start the helper.
    result = quilctl(sandbox, "-v", "--version")
    assert re.fullmatch(
        rf"quilctl: -> org\.freedesktop\.DBus\.Properties\.Get \('com\.quillon\.helper', "
        rf"'daemonVersion'\)\nquilctl: <- org\.freedesktop\.DBus\.Properties\.Get {ms} "
        rf"\(<'{re.escape(version)}'>,\)\n", result.stderr), result.stderr


# A helper of an older version: it owns the name and serves sendMesg, but has no
# daemonVersion property (nor any other).
OLDER_HELPER = r"""
from gi.repository import Gio, GLib
XML = ('<node><interface name="com.quillon.helper"><method name="sendMesg">'
       '<arg type="((ii)iis)" direction="in"/><arg type="((ii)iis)" direction="out"/>'
       '</method></interface></node>')
conn = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
def call(conn, sender, path, iface, method, params, inv):
    inv.return_value(GLib.Variant("(((ii)iis))", (params.unpack()[0],)))
conn.register_object("/com/quillon/helper", info, call, None, None)
Gio.bus_own_name_on_connection(conn, "com.quillon.helper", Gio.BusNameOwnerFlags.NONE,
                               None, None)
GLib.MainLoop().run()
"""


def test_version_of_an_older_helper(sandbox):
    sandbox.start_bus()
    older = sandbox.spawn(["python3", "-c", OLDER_HELPER], name="older-helper")
    sandbox.wait_bus_name()
    result = quilctl(sandbox, "--version")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[1] == "quil-helper-dbus: on the system bus, version not told"
    result = quilctl(sandbox, "--json", "--version")
    assert json.loads(result.stdout)["helperOnBus"] is True
    assert json.loads(result.stdout)["daemonVersion"] is None
    older.kill()


# argv, the action its command id is checked as, the command id.
REFUSALS = [
    (["fw-version"], "com.quillon.helper.query", 0x1002),
    (["reset"], "com.quillon.helper.configure", 0x2003),
    (["raw", "0x4020", "1"], "com.quillon.helper.configure", 0x4020),
    # A flash: refused before it starts, nothing followed.
    (["flash", "edl", "--ap", "A1", "--modem", "M1"], "com.quillon.helper.flash", 0x2004),
]


def test_refusal_exits_4_and_names_the_action(sandbox, daemons):
    sandbox.set_module(MODULE)
    daemons(polkit="deny")
    for args, action, cid in REFUSALS:
        label = "flash edl" if args[0] == "flash" else args[0] if args[0] != "raw" else args[1]
        message = f"{label} refused: Not authorized for {action} (command id 0x{cid:04x})"
        plain = quilctl_as_nobody(sandbox, *args)
        assert (plain.returncode, plain.stdout) == (4, ""), (args, plain.stderr)
        assert plain.stderr == f"quilctl: {message}\n"
        as_json = quilctl_as_nobody(sandbox, "--json", *args)
        assert (as_json.returncode, as_json.stdout) == (4, "")
        assert json_failure(as_json.stderr) == {"error": "refused", "status": 4,
                                                "message": message, "action": action}
    # The same commands, allowed, reach the module: 4 meant polkit's no.
    sandbox.polkit.set_allowed(["com.quillon.helper.query"])
    assert quilctl_as_nobody(sandbox, "fw-version").returncode == 0


# --- the command line and its documentation -------------------------------------------

def help_text(build_dir):
    result = subprocess.run([build_dir / "quilctl" / "quilctl", "--help"], capture_output=True,
                            text=True, check=True)
    return result.stdout


def help_section(text, title):
    """The lines of the help's section "Title:" up to the next blank line."""
    block = text.split(f"\n{title}:\n", 1)[1]
    return block.split("\n\n", 1)[0].splitlines()


def man_section(title):
    """The lines of a section of doc/quilctl.1.scd, scdoc markup (*, _, \\) removed."""
    text = (REPO / "doc" / "quilctl.1.scd").read_text()
    block = text.split(f"\n# {title}\n", 1)[1].split("\n# ", 1)[0]
    return [re.sub(r"[*_\\]", "", line) for line in block.splitlines()]


def test_help_and_manual_page_agree(build_dir):
    text = help_text(build_dir)
    # Every option, with its short form and its value, in both.
    option = re.compile(r"^(?:(-\w), )?(--[\w-]+)(?: ([A-Z]+))?(?:\s{2,}|$)")
    in_help = {option.match(line.strip()).groups() for line in help_section(text, "Options")
               if line.startswith("  -")}
    in_man = {option.match(line).groups() for line in man_section("OPTIONS")
              if line.startswith("-")}
    assert in_help == in_man
    # Every command form of the help, with the same options optional or required, stands
    # in the manual page's synopsis.
    synopsis = " ".join(" ".join(man_section("SYNOPSIS")).split())
    forms = [re.split(r"\s{2,}", line.strip())[0] for line in help_section(text, "Commands")
             if re.match(r"^  \S", line)]
    assert "flash fastboot [--path DIR/] [--ap A] [--modem M] [--dev D] [--oem O] [--op P]" in forms
    for form in forms:
        assert form in synopsis, form
    # The same exit statuses.
    statuses = re.findall(r"(\d) [a-z]", text.split("Exit status:", 1)[1])
    assert statuses == [line for line in man_section("EXIT STATUS") if re.fullmatch(r"\d", line)]


def bash_complete(build_dir, line):
    words = shlex.split(line) + ([""] if line.endswith(" ") else [])
    script = (f"source {shlex.quote(str(REPO / 'quilctl' / 'quilctl.bash'))}\n"
              f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
              f"COMP_CWORD={len(words) - 1}\n"
              '_quilctl\nprintf "%s\\n" "${COMPREPLY[@]}"\n')
    return completions(build_dir, ["bash", "--norc", "--noprofile", "-c", script])


def fish_complete(build_dir, line):
    script = (f"source {shlex.quote(str(REPO / 'quilctl' / 'quilctl.fish'))}\n"
              f"complete -C {shlex.quote(line)}\n")
    return completions(build_dir, ["fish", "--no-config", "-c", script])


def completions(build_dir, argv):
    env = dict(os.environ, PATH=f"{build_dir / 'quilctl'}:{os.environ['PATH']}")
    result = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=30)
    assert result.returncode == 0, result.stderr
    return sorted({line.split("\t")[0] for line in result.stdout.splitlines() if line})


@pytest.mark.parametrize("shell", ["bash", "fish"])
def test_completions_follow_quilctl(build_dir, shell):
    if shell == "fish" and not shutil.which("fish"):
        pytest.skip("fish is not installed")
    complete = bash_complete if shell == "bash" else fish_complete
    names = subprocess.run([build_dir / "quilctl" / "quilctl", "list", "--names"],
                           capture_output=True, text=True, check=True).stdout.split()
    assert complete(build_dir, "quilctl ") == sorted(names)
    assert complete(build_dir, "quilctl --json help ") == sorted(names)
    # The options of quilctl --help, long forms.
    options = sorted(re.findall(r"(--[\w-]+)", "\n".join(
        line for line in help_section(help_text(build_dir), "Options"))))
    assert complete(build_dir, "quilctl --") == options
    assert complete(build_dir, "quilctl flash ") == ["edl", "fastboot"]
    fastboot = ["--ap", "--dev", "--modem", "--oem", "--op", "--path"]
    assert set(fastboot) <= set(complete(build_dir, "quilctl flash fastboot --"))
    assert "--path" not in complete(build_dir, "quilctl flash edl --")


# --- flashes followed to their end -----------------------------------------------------

@pytest.mark.slow
def test_fastboot_flash_followed_to_its_end(sandbox, daemons):
    steps = firmware.make_package(sandbox, modem="M3")
    firmware.script_fastboot(sandbox)
    daemons(setup=lambda modem: firmware.follow_module(sandbox, modem.record_file))
    result = quilctl(sandbox, "flash", "fastboot", "--path", firmware.PACKAGE_DIR,
                     "--modem", "M3")
    assert result.returncode == 0, result.stderr
    # Followed until the module is back after `fastboot reboot`, with its firmware.
    assert result.stdout == ("fastboot flashing...\n"
                             "progress 99\n" "progress 99\n"
                             "fastboot flash ok\n"
                             "progress 100\n"
                             "module back with firmware KT300.1.2.3.4_20261201\n")
    assert result.stderr == ""
    assert sandbox.tool_calls("fastboot") == [["flash", "modem", steps[0][1]], ["reboot"]]


@pytest.mark.slow
@pytest.mark.parametrize("json_out, images, status", [
    (True, 2, 0),
    (False, 1, 1),   # one image of two reported: "flash fail"
], ids=["ok-json", "fail-human"])
def test_edl_flash_followed_to_its_end(sandbox, daemons, json_out, images, status):
    make_edl_package(sandbox, program_xml(2))
    # After qdl the module restarts at work, where it tells its firmware version.
    fake_qdl(sandbox, [f"img{i}.bin flashed successfully" for i in range(images)],
             tail=firmware.BACK_TO_WORK)
    firmware.module_back_on_cue(sandbox, DOWNLOAD_MODE)
    daemons()
    args = ["--json"] if json_out else []
    result = quilctl(sandbox, *args, "flash", "edl", "--ap", "A1", "--modem", "M1")
    assert result.returncode == status, (result.stdout, result.stderr)
    final = "flash ok" if status == 0 else "flash fail"
    if not json_out:
        assert result.stdout == "flashing...\nprogress 49\nflash fail\n"
        assert result.stderr == "quilctl: flash edl: the flash failed\n"
        return
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert lines[0] == {"serviceid": 1, "cid": 0x2004, "command": "edl-flash", "rtcode": 0,
                        "len": 12, "payload": "edl flashing"}
    assert [(e["signal"], e["args"]) for e in lines[1:-1]] == [
        ("edlStatus", ["flashing..."]), ("flashProgress", ["edl", 49]),
        ("flashProgress", ["edl", 98]), ("edlStatus", [final]), ("flashProgress", ["edl", 100])]
    assert all(re.fullmatch(STAMP, e["time"]) for e in lines[1:-1])
    # The module's firmware version, as fw-version prints it.
    assert lines[-1] == {"serviceid": 1, "cid": 0x1002, "command": "fw-version", "rtcode": 0,
                         "len": 22, "payload": "KT300.1.2.3.4_20261201"}


# --- monitor ---------------------------------------------------------------------------

def wait_output(proc, pattern, timeout=10):
    """The match of pattern in what the spawned process wrote so far, once it shows."""
    deadline = time.monotonic() + timeout
    while True:
        text = proc.out_path.read_text(errors="replace")
        found = re.search(pattern, text, re.M)
        if found:
            return found
        assert proc.poll() is None, f"ended with {proc.returncode}: {text!r}"
        assert time.monotonic() < deadline, f"no {pattern!r} in {text!r}"
        time.sleep(0.02)


def test_monitor_prints_the_signals_of_a_module_event(sandbox, daemons):
    daemons(mbim=False, modem=False)
    human = sandbox.spawn([quilctl_path(sandbox), "monitor"], name="monitor")
    as_json = sandbox.spawn([quilctl_path(sandbox), "monitor", "--json"], name="monitor-json")
    for proc in (human, as_json):
        wait_output(proc, r"^quilctl: monitoring com\.quillon\.helper$")

    before = time.time()
    sandbox.queues.send(1, CONTROL, 0, SIM_STATE, payload=b"SIM inserted")
    sandbox.queues.send(1, CONTROL, 0, FASTBOOT_PROGRESS, payload=b"14")
    line = wait_output(human, rf"^({STAMP}) flashProgress fastboot 14$")
    sim = wait_output(human, rf"^({STAMP}) simcardChange SIM inserted$")
    stamp = time.mktime(time.strptime(sim.group(1)[:19], "%Y-%m-%dT%H:%M:%S"))
    assert before - 1 <= stamp <= time.time()
    assert line.start() > sim.start()  # in the order they were sent

    wait_output(as_json, r"flashProgress")
    events = [json.loads(l) for l in as_json.out_path.read_text().splitlines()[1:]]
    assert all(re.fullmatch(STAMP, e["time"]) for e in events)
    # The start-up search may report the module missing meanwhile.
    assert [(e["signal"], e["args"]) for e in events
            if e.get("signal") not in (None, "cellularState")] == [
        ("simcardChange", ["SIM inserted"]), ("flashProgress", ["fastboot", 14])]

    for proc in (human, as_json):
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == 0
