# SPDX-License-Identifier: GPL-2.0-or-later
"""The module's state as the D-Bus helper owns it: the property moduleState (absent,
normal, bootloader, download) and its PropertiesChanged; a module left in its bootloader
rebooted with `fastboot reboot` after a grace period, three times at most; a module in
download mode reported and left alone, with no MBIM port announced; a flash finished
only when the module is back (its firmware version logged, then flashProgress(kind,
100)); a module that never comes back; quilctl status and monitor.

The D-Bus helper runs with short timers (--recovery-grace, --return-wait). Where no
MBIM helper runs, the tests read queue 0 and play its answers themselves."""

import json
import pathlib
import re
import sys
import time

from dbus_ready import wait_exported
from harness import firmware
from harness.history import answer_firmware_question
from test_edl_flash import fake_qdl, program_xml
from test_edl_flash import make_package as make_edl_package
from test_quilctl import STAMP, quilctl, quilctl_as_nobody, quilctl_path, wait_output

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sim"))
import at_modem  # noqa: E402

NORMAL, CONTROL = 1, 2
FASTBOOT, PROGRESS, EDL_FLASH = 0x100A, 0x100B, 0x2004
# The module's USB ids at work, in its bootloader, in the download mode.
MODULE = "3f1e:0a12"
BOOTLOADER = "3f1e:f00f"
DOWNLOAD = "05c6:9008"
EXISTED = ("[ModemState]cellular existed!",)
FIRMWARE = "KT300.1.2.3.4_20261201"  # what the simulated module answers to AT+CGMR
REBOOTING = r"\[Warning\]: .*module left in its bootloader, rebooting it$"
NO_FLASH = ("", -1)


def start_helper(sb, ids, *args):
    """The D-Bus helper with the module `ids` in /sys (at work from the moment a tool
    ran firmware.BACK_TO_WORK), its start-up search found it once its object was
    exported (so the first signal goes out), and a client."""
    firmware.module_back_on_cue(sb, ids)
    sb.start_bus()
    client = sb.dbus_client()
    daemon = sb.start_dbus_helper("-d", *args)
    wait_exported(client)
    client.wait_signal("cellularState", timeout=10, args=EXISTED)
    return client, daemon


def control_messages(sb):
    return [(m.cid, m.payload) for m in sb.queues.drain(0, CONTROL)]


# --- a module left in its bootloader ------------------------------------------------


def test_module_in_its_bootloader_at_start_is_rebooted_after_the_grace(sandbox):
    sandbox.set_tool("fastboot", script=firmware.BACK_TO_WORK + 'echo Rebooting\n')
    client, _ = start_helper(sandbox, BOOTLOADER, "--recovery-grace=2")
    found = time.monotonic()
    assert client.get_property("moduleState") == "bootloader"
    # No MBIM port in the bootloader: nothing announced to the MBIM helper.
    sandbox.log.sync()
    assert control_messages(sandbox) == []
    monitor = sandbox.spawn([quilctl_path(sandbox), "monitor"], name="monitor")
    wait_output(monitor, r"^quilctl: monitoring com\.quillon\.helper$")

    sandbox.log.wait_for(REBOOTING, timeout=10)
    assert time.monotonic() - found >= 1.5
    client.wait_change("moduleState", "normal", timeout=10)
    assert sandbox.tool_calls("fastboot") == [["reboot"]]
    wait_output(monitor, rf"^{STAMP} moduleState normal$")
    # At work: its MBIM port is announced now; it never left the bus.
    assert sandbox.queues.receive(0, CONTROL, timeout=5).cid == 1
    assert client.signals_of("cellularState") == [EXISTED]
    sandbox.log.sync()
    assert sandbox.log.count(REBOOTING) == 1
    assert sandbox.log.count(r"module state changed from absent to bootloader") == 1
    assert sandbox.log.count(r"module state changed from bootloader to normal") == 1


def test_module_that_stays_in_its_bootloader_is_tried_three_times(sandbox):
    sandbox.set_tool("fastboot", stdout="FAILED (remote: 'unknown command')\n", status=1)
    client, _ = start_helper(sandbox, BOOTLOADER, "--recovery-grace=1")
    sandbox.log.wait_for(r"module still in its bootloader after 3 reboots, left there",
                         timeout=20)
    assert sandbox.log.count(REBOOTING) == 3
    failed = [re.search(r"fastboot reboot failed \((\d) of 3\)$", m)
              for m in sandbox.log.messages()]
    assert [f.group(1) for f in failed if f] == ["1", "2", "3"]
    # Left there: no fourth try after another grace period.
    time.sleep(2)
    sandbox.log.sync()
    assert sandbox.tool_calls("fastboot") == [["reboot"]] * 3
    assert client.get_property("moduleState") == "bootloader"


# --- a module in download mode ------------------------------------------------------


def test_module_in_download_mode_is_reported_and_left_alone(sandbox):
    client, _ = start_helper(sandbox, DOWNLOAD, "--recovery-grace=1")
    assert client.get_property("moduleState") == "download"
    assert client.get_property("flashRunning") == NO_FLASH

    result = quilctl(sandbox, "status")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[:3] == ["module: download", "flash: none", "last flash: none"]
    assert "only" not in lines[3] and "quilctl flash edl --ap A --modem M" in lines[3]
    assert lines[4:] == ["row: QC-EDL (05c6:9008, download), built in",
                         "reset line: none (the firmware tells no SKU id)",
                         "ModemManager: not on the bus"]
    # Any local user reads it, without polkit.
    assert quilctl_as_nobody(sandbox, "status").stdout == result.stdout
    status = json.loads(quilctl(sandbox, "--json", "status").stdout)
    assert status["moduleState"] == "download" and status["flash"] is None
    assert status["moduleRow"] == {"key": "05c6:9008", "name": "QC-EDL", "mode": "download",
                                   "source": "built in"}
    assert status["resetLine"] == {"sku": "", "line": None, "gpio": None, "source": None}
    assert "quilctl flash edl" in status["advice"]
    assert status["modemManager"] == {"onBus": False, "atPortHolder": None}

    # Longer than the grace period: nothing touched it, nothing was announced.
    time.sleep(1.5)
    sandbox.log.sync()
    assert sandbox.tool_calls("fastboot") == []
    assert control_messages(sandbox) == []
    assert sandbox.log.count(r"Found cellular QC-EDL added!") == 0


# --- a flash finished only when the module is back ----------------------------------


def test_edl_flash_is_finished_when_the_module_is_back(sandbox):
    modem = at_modem.AtModem(sandbox.root)
    try:
        sandbox.link_dev("ttyUSB1", modem.slave)
        make_edl_package(sandbox, program_xml(2))
        # qdl writes both images, then the module restarts at work.
        fake_qdl(sandbox, ["img0.bin flashed successfully", "img1.bin flashed successfully"],
                 tail=firmware.BACK_TO_WORK)
        sandbox.start_bus()
        sandbox.start_mbim_helper()
        client, _ = start_helper(sandbox, DOWNLOAD)
        mark, changes = client.mark(), client.changes_mark()
        assert client.send_mesg(1, EDL_FLASH, 0, None, "ap:A1;md:M1").rtcode == 0
        client.wait_signal("flashProgress", timeout=20, start=mark, args=("edl", 100))
        flash = [(m, a) for m, a in client.signals[mark:] if m in ("edlStatus", "flashProgress")]
        assert flash == [("edlStatus", ("flashing...",)), ("flashProgress", ("edl", 49)),
                         ("flashProgress", ("edl", 98)), ("edlStatus", ("flash ok",)),
                         ("flashProgress", ("edl", 100))]
        sandbox.log.wait_for(rf"\[Info\]: .*module back with firmware {FIRMWARE}$")
        # The flash is over once its module is back (PropertiesChanged follows the signal).
        client.wait_change("flashRunning", NO_FLASH, start=changes)
        assert ("edl", 98) in client.changes_of("flashRunning", changes)
        assert client.get_property("moduleState") == "normal"
    finally:
        modem.stop()


def test_flash_whose_module_never_comes_back(sandbox):
    sandbox.set_tool("fastboot", script="echo Rebooting\n")
    client, _ = start_helper(sandbox, MODULE, "--return-wait=2", "--recovery-grace=1")
    control_messages(sandbox)  # the start-up announcement
    answer_firmware_question(sandbox)
    flash = sandbox.spawn([quilctl_path(sandbox), "flash", "fastboot", "--modem", "M3"],
                          name="quilctl-flash")
    request = sandbox.queues.receive(0, NORMAL, timeout=10)
    assert (request.cid, request.payload) == (FASTBOOT, b"md:M3")
    assert client.get_property("flashRunning") == ("fastboot", -1)
    # The MBIM helper's part: the module in its bootloader, the answer, the flash.
    sandbox.set_module(BOOTLOADER)
    sandbox.queues.send(1, NORMAL, request.serviceid, FASTBOOT, 0, "fastboot_flashing", len=17)
    sandbox.queues.send_control(1, FASTBOOT, "fastboot flashing...")
    sandbox.queues.send(1, CONTROL, 0, PROGRESS, 0, b"56")
    client.wait_change("flashRunning", ("fastboot", 56), timeout=10)
    status = quilctl(sandbox, "status").stdout.splitlines()
    # No udev event told of the bootloader yet; the flash's record runs.
    assert status[:2] == ["module: normal", "flash: fastboot, 56%"]
    assert re.fullmatch(r"last flash: #1 fastboot md:M3 on \S+ \S+: running for \d+ s "
                        r"\(KT300\.1\.2\.3\.4_20261201 → unknown\)", status[2]), status[2]
    assert status[3:6] == ["row: KT300-WW-00 (3f1e:0a12, normal), built in",
                           "reset line: none (the firmware tells no SKU id)",
                           "ModemManager: not on the bus"]
    sandbox.queues.send_control(1, FASTBOOT, "fastboot flash ok")

    # It stays in the bootloader: no 100, its state told, the flash over.
    sandbox.log.wait_for(r"\[Error\]: .*module not back within 2 s after the fastboot flash, "
                         r"it is bootloader$", timeout=10)
    assert flash.wait(timeout=10) == 1
    assert flash.out_path.read_text() == (
        "fastboot flashing...\nprogress 56\nfastboot flash ok\n"
        "quilctl: flash fastboot: the module did not come back after the flash "
        "(it is bootloader)\n")
    assert ("fastboot", 100) not in client.signals_of("flashProgress")
    assert client.get_property("moduleState") == "bootloader"
    assert client.get_property("flashRunning") == NO_FLASH
    # Recovery applies from now on, not while the flash ran.
    sandbox.log.wait_for(REBOOTING, timeout=10)
    messages = sandbox.log.messages()
    gave_up = next(i for i, m in enumerate(messages) if "module not back within" in m)
    first_reboot = next(i for i, m in enumerate(messages)
                        if "module left in its bootloader, rebooting it" in m)
    assert gave_up < first_reboot
