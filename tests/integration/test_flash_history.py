# SPDX-License-Identifier: GPL-2.0-or-later
"""The flash history of the D-Bus helper, in the real SQLite file of its working
directory: one record per flash request that passed authorization, for both roads and
each way a flash ends (ok once the module is back, failed, stalled, refused), a record
left running by a killed daemon marked interrupted at the next start, a corrupt file
moved aside, and the history read by any local user (GetFlashHistory, quilctl history
and status).

The fastboot road runs both daemons against the simulated modem with the scripted
fastboot; the EDL road the D-Bus helper with the fake qdl, and the MBIM helper for the
firmware version of the module once it is back."""

import json
import re
import signal
import sqlite3
import sys
import time
from pathlib import Path

import pytest

from dbus_ready import wait_exported
from harness import firmware
from harness.firmware import fake_qdl, make_edl_package, program_xml, seen_by_qdl
from test_flash_guard import ends, held_fastboot, wait_file
from harness.history import VERSION, read_file, records, wait_record
from harness.udev_events import UdevEvents
from harness.user_client import NOBODY, UserClient

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
import at_modem  # noqa: E402

FASTBOOT = 0x100A
EDL_FLASH = 0x2004
MODULE = firmware.MODULE
DOWNLOAD_MODE = "05c6:9008"
USB_DEVICE = "/devices/pci0000:00/0000:00:14.0/usb1/1-3"
PACKAGE = firmware.PACKAGE_DIR
WORK_SPACE = "quil_fw_pkg/FwPackage/Maincode"
# A tool that writes nothing until the test says go.
WAIT_FOR_GO = 'while [ ! -e "$t/go" ]; do sleep 0.05; done\n'


def quilctl_path(sb):
    return sb.build_dir / "quilctl" / "quilctl"


def quilctl_as_nobody(sb, *args, timeout=30):
    return sb.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                   quilctl_path(sb), *args], timeout=timeout)


def only_record(sb):
    rows = read_file(sb)
    assert len(rows) == 1, rows
    return rows[0]


def check_times(row, before):
    assert before * 1e6 <= row["started_us"] <= row["ended_us"] <= time.time() * 1e6


class Daemons:
    """Both daemons on a bus whose polkit stand-in allows everything, the simulated
    modem on the module's AT port, a client; stopped (and checked) at the end."""

    def __init__(self, sb):
        self.sb = sb
        self.started = []
        self.modem = None
        self.client = None

    def start(self, stall=None, setup=None):
        """setup(modem) runs before the daemons start."""
        self.sb.start_bus(polkit="allow")
        self.modem = at_modem.AtModem(self.sb.root)
        self.sb.link_dev("ttyUSB1", self.modem.slave)
        if setup is not None:
            setup(self.modem)
        stall_args = [f"--flash-stall-timeout={stall}"] if stall else []
        self.started.append(self.sb.start_mbim_helper("-d", *stall_args))
        self.sb.log.wait_for(r"Enter to loop: get request and deal!", timeout=10)
        self.started.append(self.sb.start_dbus_helper("-d", *stall_args))
        self.client = self.sb.dbus_client()
        wait_exported(self.client)
        return self.client

    def close(self):
        for daemon in self.started:
            daemon.stop_checked()
        if self.modem is not None:
            self.modem.stop()


@pytest.fixture
def daemons(sandbox):
    rig = Daemons(sandbox)
    yield rig
    rig.close()


def wait_firmware(client, version=VERSION, timeout=15):
    deadline = time.monotonic() + timeout
    while client.get_property("firmwareVersion") != version:
        assert time.monotonic() < deadline, client.get_property("firmwareVersion")
        time.sleep(0.05)


# --- the fastboot road -----------------------------------------------------------------

def stall_op_step(sb):
    """The operator pack's step writes nothing, as when the device has gone."""
    script = (sb.tools_dir / "fastboot.sh").read_text()
    sb.set_tool("fastboot", status=1,
                script='if [ "$2" = operatorpack ]; then exec sleep 600; fi\n' + script)


def missing_op_image(sb):
    (firmware.package_root(sb) / "OP_OTA_P1" / "operatorpack.ubi").unlink()


# (outcomes of the scripted fastboot, change after it, reply, outcome, reason, after)
FASTBOOT_CASES = [
    pytest.param({}, None, (0, "fastboot_flashing"), "ok", "", VERSION, id="ok"),
    pytest.param({"modem": firmware.FAIL}, None, (0, "fastboot_flashing"), "failed",
                 "fastboot flash modem failed", VERSION, id="failed"),
    pytest.param({}, stall_op_step, (0, "fastboot_flashing"), "stalled",
                 "fastboot flash operatorpack wrote nothing for 2 s", VERSION, id="stalled"),
    pytest.param({}, missing_op_image, None, "refused",
                 f"fastboot flash refused: {PACKAGE}OP_OTA_P1/operatorpack.ubi missing", "",
                 id="refused"),
]


@pytest.mark.slow
@pytest.mark.parametrize("outcomes, change, reply, outcome, reason, after", FASTBOOT_CASES)
def test_fastboot_flash_leaves_one_record(sandbox, daemons, outcomes, change, reply, outcome,
                                          reason, after):
    firmware.make_package(sandbox, modem="M1", op="P1")
    firmware.script_fastboot(sandbox, outcomes)
    if change is not None:
        change(sandbox)
    client = daemons.start(
        stall=2, setup=lambda modem: firmware.follow_module(sandbox, modem.record_file))
    # The module at work told its firmware: the record's "before".
    wait_firmware(client)
    user = UserClient(sandbox)
    before = time.time()
    result = user.send_mesg(3, FASTBOOT, 0, None, "md:M1;op:P1", wait=40)
    if reply is None:
        assert (result.rtcode, result.payload) == (1, reason)
    else:
        assert (result.rtcode, result.payload) == reply
    record = wait_record(client.connection, lambda r: r["outcome"] != "running", timeout=60)
    if after:
        record = wait_record(client.connection, lambda r: r["firmwareAfter"] == after)
    row = only_record(sandbox)
    assert {k: row[k] for k in ("road", "groups", "package", "uid", "outcome", "reason",
                                "firmware_before", "firmware_after")} == {
        "road": "fastboot", "groups": "md:M1;op:P1", "package": PACKAGE, "uid": NOBODY,
        "outcome": outcome, "reason": reason, "firmware_before": VERSION,
        "firmware_after": after}
    check_times(row, before)
    # The bus tells the same.
    assert record["groups"] == {"md": "M1", "op": "P1"}
    assert (record["id"], record["started"], record["ended"]) == (
        row["id"], row["started_us"], row["ended_us"])


# --- the EDL road ----------------------------------------------------------------------

def edl_ok(sb):
    # After qdl the module restarts at work, where it tells its firmware version.
    fake_qdl(sb, ["img0.bin flashed successfully"], tail=firmware.BACK_TO_WORK)


# (qdl, its stall limit, payload, reply, outcome, reason, after)
EDL_CASES = [
    pytest.param(edl_ok, None, "ap:A1;md:M1", (0, "edl flashing"), "ok", "", VERSION, id="ok"),
    pytest.param(lambda sb: fake_qdl(sb, []), None, "ap:A1;md:M1", (0, "edl flashing"),
                 "failed", "qdl wrote 0 of 1 images", "", id="failed"),
    pytest.param(lambda sb: fake_qdl(sb, [], tail="exec sleep 600\n"), 2, "ap:A1;md:M1",
                 (0, "edl flashing"), "stalled", "qdl wrote nothing for 2 s", "", id="stalled"),
    pytest.param(lambda sb: fake_qdl(sb, []), None, "ap:A1",
                 (1, "edl flash refused: payload names no md field"), "refused",
                 "edl flash refused: payload names no md field", "", id="refused"),
]


@pytest.mark.slow
@pytest.mark.parametrize("qdl, stall, payload, reply, outcome, reason, after", EDL_CASES)
def test_edl_flash_leaves_one_record(sandbox, daemons, qdl, stall, payload, reply, outcome,
                                     reason, after):
    make_edl_package(sandbox, program_xml(1))
    qdl(sandbox)
    sandbox.set_module(MODULE)
    events = UdevEvents(sandbox)
    client = daemons.start(stall=stall)
    wait_firmware(client)
    # The module falls into its download mode: the firmware it told is kept. It comes
    # back at work when a flash's qdl says so.
    firmware.module_back_on_cue(sandbox, DOWNLOAD_MODE)
    events.remove("usb", USB_DEVICE)
    events.add("usb", USB_DEVICE)
    client.wait_change("moduleState", "download", timeout=15)
    assert client.get_property("firmwareVersion") == VERSION
    before = time.time()
    result = client.send_mesg(3, EDL_FLASH, 0, None, payload)
    assert (result.rtcode, result.payload) == reply
    record = wait_record(client.connection, lambda r: r["outcome"] != "running", timeout=60)
    row = only_record(sandbox)
    assert {k: row[k] for k in ("road", "groups", "package", "uid", "outcome", "reason",
                                "firmware_before", "firmware_after")} == {
        "road": "edl", "groups": ";".join(f for f in payload.split(";")), "package": PACKAGE,
        "uid": 0, "outcome": outcome, "reason": reason, "firmware_before": VERSION,
        "firmware_after": after}
    check_times(row, before)
    assert record["firmwareAfter"] == after


# --- a daemon killed during a flash -------------------------------------------------------

@pytest.mark.slow
def test_record_of_a_killed_daemon_is_interrupted_once_its_qdl_has_ended(sandbox):
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, [], tail=WAIT_FOR_GO)
    sandbox.set_module(DOWNLOAD_MODE)
    client = sandbox.dbus_client()
    daemon = sandbox.start_dbus_helper("-d")
    wait_exported(client)
    result = client.send_mesg(1, EDL_FLASH, 0, None, "ap:A1;md:M1")
    assert result.reply == ((1, EDL_FLASH), 0, 12, "edl flashing")
    wait_file(sandbox.tools_dir / "qdl.pid")
    qdl_pid = int(seen_by_qdl(sandbox, "pid")[0])
    assert only_record(sandbox)["outcome"] == "running"

    daemon.signal(signal.SIGKILL)
    daemon.wait(10)
    log_mark = sandbox.log.mark()
    sandbox.start_dbus_helper("-d")
    wait_exported(client)
    sandbox.log.wait_for(r"qdl \(pid \d+\) of an earlier daemon's edl flash still runs",
                         start=log_mark)
    # Its qdl still runs: the flash is not over yet.
    assert [r["outcome"] for r in records(client.connection)] == ["running"]
    (sandbox.tools_dir / "go").touch()
    record = wait_record(client.connection, lambda r: r["outcome"] != "running")
    assert (record["outcome"], record["reason"]) == (
        "interrupted", "quil-helper-dbus ended during the flash")
    row = only_record(sandbox)
    assert row["ended_us"] >= row["started_us"] and row["uid"] == 0
    assert not Path(f"/proc/{qdl_pid}").exists() or ends(qdl_pid)


@pytest.mark.slow
def test_fastboot_flash_of_a_killed_dbus_helper_ends_with_its_own_outcome(sandbox, daemons):
    """The fastboot flash runs in the MBIM helper: killed during it, the D-Bus helper
    takes the record running at its next start for the flash under way (the MBIM
    helper's runtime record is there), and its final status ends it."""
    firmware.make_package(sandbox, modem="M1")
    client = daemons.start(setup=lambda modem: held_fastboot(sandbox, modem))
    wait_firmware(client)
    result = client.send_mesg(3, FASTBOOT, 0, None, "md:M1", timeout=40)
    assert (result.rtcode, result.payload) == (0, "fastboot_flashing")
    wait_file(sandbox.tools_dir / "flashing", timeout=15)
    assert only_record(sandbox)["outcome"] == "running"

    dbus = daemons.started.pop()
    dbus.signal(signal.SIGKILL)
    dbus.wait(10)
    log_mark = sandbox.log.mark()
    daemons.started.append(sandbox.start_dbus_helper("-d"))
    wait_exported(client)
    sandbox.log.wait_for(r"the fastboot flash of record 1 may still run in quil-helper-mbim",
                         start=log_mark)
    assert client.get_property("flashRunning")[0] == "fastboot"
    (sandbox.tools_dir / "go").touch()
    record = wait_record(client.connection, lambda r: r["outcome"] != "running", timeout=60)
    assert (record["outcome"], record["reason"], record["firmwareAfter"]) == ("ok", "", VERSION)
    assert len(read_file(sandbox)) == 1


def test_record_left_running_without_its_tool_is_interrupted_at_start(sandbox):
    """A record of either road left running, and no tool of it runs: the next start
    marks it interrupted at once."""
    client = sandbox.dbus_client()
    daemon = sandbox.start_dbus_helper("-d")
    wait_exported(client)
    assert records(client.connection) == []
    daemon.stop_checked()
    db = sqlite3.connect(sandbox.workdir / "history.db")
    with db:
        for road in ("fastboot", "edl"):
            db.execute("INSERT INTO flashes (road, groups, package, uid, started_us, ended_us, "
                       "outcome, reason, firmware_before, firmware_after) VALUES "
                       "(?, 'md:M1', ?, 1000, 5, 0, 'running', '', 'KT300.1', '')",
                       (road, PACKAGE))
    db.close()
    sandbox.start_dbus_helper("-d")
    wait_exported(client)
    got = wait_record(client.connection, lambda r: r["outcome"] != "running")
    assert [(r["road"], r["outcome"], r["reason"]) for r in records(client.connection)] == [
        ("edl", "interrupted", "quil-helper-dbus ended during the flash"),
        ("fastboot", "interrupted", "quil-helper-dbus ended during the flash")]
    assert got["ended"] > got["started"]


# --- a corrupt file ----------------------------------------------------------------------

def test_corrupt_history_is_moved_aside_and_the_history_goes_on(sandbox):
    garbage = b"SQLite format 3\0" + b"\xa5" * 8000
    (sandbox.workdir / "history.db").write_bytes(garbage)
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, [])
    sandbox.set_module(DOWNLOAD_MODE)
    client = sandbox.dbus_client()
    sandbox.start_dbus_helper("-d")
    wait_exported(client)
    warning = sandbox.log.wait_for(
        r"\[Warning\]: \S+ flash history history\.db unusable \(.+\): moved aside to "
        r"history\.db\.corrupt, a new one made$")
    assert warning
    assert (sandbox.workdir / "history.db.corrupt").read_bytes() == garbage
    result = client.send_mesg(1, EDL_FLASH, 0, None, "")
    assert result.reply == ((1, EDL_FLASH), 1, 29, "edl flash refused: no payload")
    assert [(r["outcome"], r["reason"]) for r in records(client.connection)] == [
        ("refused", "edl flash refused: no payload")]
    sandbox.log.sync()
    assert sandbox.log.count(r"\[Warning\]: .*flash history") == 1


# --- read by anyone ------------------------------------------------------------------------

def test_history_read_by_any_user_with_quilctl(sandbox):
    make_edl_package(sandbox, program_xml(2))
    fake_qdl(sandbox, ["img0.bin flashed successfully"])
    sandbox.set_module(DOWNLOAD_MODE)
    sandbox.start_bus(polkit="allow")
    client = sandbox.dbus_client()
    sandbox.start_dbus_helper("-d")
    wait_exported(client)
    before = time.time()
    assert client.send_mesg(1, EDL_FLASH, 0, None, "ap:A1").rtcode == 1
    mark = client.mark()
    assert client.send_mesg(2, EDL_FLASH, 0, None, "ap:A1;md:M1").rtcode == 0
    client.wait_signal("edlStatus", timeout=20, start=mark, args=("flash fail",))
    wait_record(client.connection, lambda r: r["outcome"] == "failed")

    # Another local user, without polkit: the bus policy lets every user call it.
    result = quilctl_as_nobody(sandbox, "--json", "history")
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert [(r["id"], r["road"], r["groups"], r["outcome"], r["reason"]) for r in lines] == [
        (2, "edl", {"ap": "A1", "md": "M1"}, "failed", "qdl wrote 1 of 2 images"),
        (1, "edl", {"ap": "A1"}, "refused", "edl flash refused: payload names no md field")]
    for record in lines:
        assert record["uid"] == 0 and record["package"] == PACKAGE
        assert record["firmwareBefore"] is None and record["firmwareAfter"] is None
        started = time.mktime(time.strptime(record["started"][:19], "%Y-%m-%dT%H:%M:%S"))
        assert before - 1 <= started <= time.time()
        assert record["ended"] is not None and record["durationSeconds"] >= 0
    assert lines[0]["durationSeconds"] >= 1  # the pacing of the flash

    human = quilctl_as_nobody(sandbox, "history", "--limit", "1")
    assert human.returncode == 0, human.stderr
    assert re.fullmatch(
        r"#2 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d edl ap:A1 md:M1 \(uid 0\)\n"
        rf"  package:  {re.escape(PACKAGE)}\n"
        r"  firmware: unknown → unknown\n"
        r"  outcome:  failed after \d+ s: qdl wrote 1 of 2 images\n", human.stdout), human.stdout

    status = quilctl_as_nobody(sandbox, "status")
    assert re.search(r"^last flash: #2 edl ap:A1 md:M1 on \S+ \S+: failed after \d+ s: "
                     r"qdl wrote 1 of 2 images \(unknown → unknown\)$", status.stdout, re.M), \
        status.stdout
    as_json = json.loads(quilctl_as_nobody(sandbox, "--json", "status").stdout)
    assert as_json["lastFlash"]["id"] == 2 and as_json["firmwareVersion"] is None
    # Only the bound on the command line.
    assert quilctl_as_nobody(sandbox, "history", "--limit", "0").returncode == 2
