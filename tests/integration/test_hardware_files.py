# SPDX-License-Identifier: GPL-2.0-or-later
"""Hardware as data: modules and SKUs from /usr/share/quil-helper/hardware.d and
/etc/quil-helper/hardware.d (the sandbox binds its own there), bad files refused one
Warning each while the rest is served, and the settings file under its options."""

import json
import os
import pathlib
import re
import sys

import pytest

from dbus_ready import wait_exported
from test_dbus_helper import ValueRecorder
from test_quilctl import quilctl

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sim"))
import at_modem  # noqa: E402

CONTROL = 2
KT310 = """[Module 3f1e:0a20]
Name=KT310-WW-00
MbimPort=cdc-wdm
AtPort=ttyUSB1
"""
WARNING = r"^\[Warning\]: \w+:\d+: "


def start_dbus(sb, *args):
    sb.start_bus()
    client = sb.dbus_client()
    daemon = sb.start_dbus_helper("-d", *args)
    wait_exported(client)
    return client, daemon


def warnings(sb, ident="helper"):
    sb.log.sync()
    return [e.message for e in sb.log.entries() if e.ident == ident and e.priority == 4]


def test_module_known_only_from_the_vendor_file(sandbox):
    """A module no built-in row knows, from /usr/share: found, announced, its AT port
    used by the MBIM helper."""
    sandbox.hardware_file("10-kt310.conf", KT310, where="share")
    sandbox.add_usb_module("3f1e", "0a20")
    modem = at_modem.AtModem(sandbox.root)
    try:
        sandbox.link_dev("ttyUSB1", modem.slave)
        sandbox.start_mbim_helper()
        client, _ = start_dbus(sandbox)
        sandbox.log.wait_for(r"Found cellular KT310-WW-00 added!")
        assert client.get_property("moduleState") == "normal"
        reply = client.send_mesg(1, 0x2001).reply
        assert reply == ((1, 0x2001), 0, 11, "normalport\n")
        reply = client.send_mesg(1, 0x1008).reply
        assert reply == ((1, 0x1008), 0, 8, "3f1e0a20")
        assert modem.wait_received(b"AT\r\n\r\n")
        assert warnings(sandbox) == [] and warnings(sandbox, "helper_mbim_analyzer") == []
    finally:
        modem.stop()


KT300_LOCAL = "[Module 3f1e:0a12]\nName=KT300-LOCAL\nMbimPort=cdc-wdm\nAtPort=ttyUSB1\n"


@pytest.mark.parametrize("files, devices, found", [
    # (where, name, text) of each file; the USB devices laid; the row found.
    ([("share", "10-kt310.conf", KT310),
      ("etc", "10-kt310.conf", KT310.replace("KT310-WW-00", "KT310-LOCAL"))],
     [("3f1e", "0a20")], "KT310-LOCAL"),
    ([("etc", "20-kt300.conf", KT300_LOCAL)], [("3f1e", "0a12")], "KT300-LOCAL"),
    # A row of a new key is looked for before the built-in ones.
    ([("etc", "10-kt310.conf", KT310)], [("3f1e", "0a12"), ("3f1e", "0a20")], "KT310-WW-00"),
], ids=["local-replaces-vendor-file", "file-replaces-builtin-row", "new-rows-first"])
def test_rows_replaced_and_ordered(sandbox, files, devices, found):
    for where, name, text in files:
        sandbox.hardware_file(name, text, where=where)
    for n, (vendor, product) in enumerate(devices):
        sandbox.add_usb_module(vendor, product, device=f"1-{3 + n}", ports=False)
    start_dbus(sandbox)
    sandbox.log.wait_for(rf"Found cellular {found} added!")
    sandbox.log.sync()
    assert sandbox.log.count(r"Found cellular .* added!") == 1
    assert warnings(sandbox) == []


def test_sku_by_chip_label_and_line_offset(sandbox):
    """The reset line of a SKU that no built-in row knows, on a gpiochip whose base is
    not the one the built-in numbers assume: base 300 + line 12 = GPIO 312."""
    chip = sandbox.gpio_dir / "gpiochip300"
    chip.mkdir()
    for name, text in (("label", "INTC1055:00"), ("base", "300"), ("ngpio", "64")):
        (chip / name).write_text(text + "\n")
    sandbox.hardware_file("30-laptop.conf", "[Sku 0CD1]\nResetLine=INTC1055:00:12\n")
    sandbox.set_sku("0CD1")
    recorder = ValueRecorder(sandbox.gpio_dir / "gpio312" / "value")
    try:
        client, _ = start_dbus(sandbox)
        recorder.wait_for(b"1\n")  # the idle level, at start-up
        reply = client.send_mesg(5, 0x2003, 0, 0, "").reply
        assert reply == ((5, 0x2003), 0, 23, "reset_modem_hw_success")
        recorder.wait_for(b"1\n0\n1\n")
    finally:
        recorder.close()


def test_bad_files_each_one_warning_the_rest_served(sandbox):
    etc = "/etc/quil-helper/hardware.d/"
    sandbox.hardware_file("10-good.conf", KT310)
    sandbox.hardware_file("20-unparsable.conf", "[Module 3f1e:0a21\nName=X\n")
    sandbox.hardware_file("30-bad-id.conf", "[Module 3F1E:0A22]\nName=X\n")
    sandbox.hardware_file("40-unknown-key.conf", "[Module 3f1e:0a23]\nName=X\nSpeed=9\n")
    sandbox.hardware_file("50-open.conf", "[Module 3f1e:0a24]\nName=X\n", mode=0o666)
    target = sandbox.hardware_file("60-target", "[Module 3f1e:0a25]\nName=X\n")
    os.symlink(target.name, target.parent / "70-link.conf")
    sandbox.hardware_file("80-bad-sku.conf", "[Sku 0CD9]\nResetLine=nochip:3\n")
    sandbox.set_sku("0CD9")
    sandbox.add_usb_module("3f1e", "0a20")
    start_dbus(sandbox)
    sandbox.log.wait_for(r"Found cellular KT310-WW-00 added!")
    sandbox.log.wait_for(r"quillon_hwreset_gpio_init failed!")
    found = warnings(sandbox)
    expected = [
        rf"hardware file {etc}20-unparsable.conf cannot be parsed",
        rf"hardware file {etc}30-bad-id.conf, group \[Module 3F1E:0A22\]: bad module id",
        rf"hardware file {etc}40-unknown-key.conf, group \[Module 3f1e:0a23\], key Speed: "
        r"unknown key, row ignored",
        rf"hardware file {etc}50-open.conf refused: .*writable by group or others",
        rf"hardware file {etc}70-link.conf refused: ",
        rf"hardware file {etc}80-bad-sku.conf, group \[Sku 0CD9\], key ResetLine: no line 3 "
        r"on a gpiochip labelled nochip, row ignored",
    ]
    for pattern in expected:
        assert sum(bool(re.search(pattern, m)) for m in found) == 1, (pattern, found)
    assert len(found) == len(expected), found
    # No GPIO from the bad row: nothing exported, nothing written.
    assert not (sandbox.gpio_dir / "export").exists() or \
        (sandbox.gpio_dir / "export").read_text() == ""


@pytest.mark.parametrize("settings, args, lines", [
    ("[Flash]\nRecoveryGrace=7\nStallTimeout=30\n", (),
     [r"rebooted in 7 s", r"flash stall timeout: 30 s"]),
    ("[Flash]\nRecoveryGrace=7\nStallTimeout=30\n",
     ("--recovery-grace=9", "--flash-stall-timeout=5"),
     [r"rebooted in 9 s", r"flash stall timeout: 5 s$"]),
    ("[Flash]\nRecoveryGrace=soon\n", (),
     [r"rebooted in 60 s", WARNING + r"settings file /etc/quil-helper/quil-helper.conf, "
      r"group \[Flash\], key RecoveryGrace: bad value \"soon\" \(0..3600 seconds\), "
      r"the default is kept$"]),
], ids=["file", "options-win", "bad-value"])
def test_settings_file_and_its_options(sandbox, settings, args, lines):
    sandbox.settings_file(settings)
    sandbox.set_module("3f1e:f00f")
    start_dbus(sandbox, *args)
    for line in lines:
        sandbox.log.wait_for(line, timeout=10)


def test_settings_file_writable_by_others_is_refused(sandbox):
    sandbox.settings_file("[Flash]\nRecoveryGrace=7\n", mode=0o646)
    sandbox.set_module("3f1e:f00f")
    start_dbus(sandbox)
    sandbox.log.wait_for(r"rebooted in 60 s")
    sandbox.log.wait_for(WARNING + r"settings file /etc/quil-helper/quil-helper.conf refused: "
                         r".*writable by group or others, the defaults are kept$")


@pytest.mark.parametrize("from_files", [False, True], ids=["built-in", "files"])
def test_status_tells_the_row_and_the_reset_line(sandbox, from_files):
    """quilctl status (plain and JSON) and the properties moduleRow and resetLine: the
    row that found the module and the line that resets it, and where each came from."""
    share = "/usr/share/quil-helper/hardware.d/10-kt310.conf"
    etc = "/etc/quil-helper/hardware.d/30-laptop.conf"
    if from_files:
        sandbox.hardware_file("10-kt310.conf", KT310, where="share")
        sandbox.hardware_file("30-laptop.conf", "[Sku 0CD1]\nResetLine=INTC1055:00:12\n")
        chip = sandbox.gpio_dir / "gpiochip300"
        chip.mkdir()
        for name, text in (("label", "INTC1055:00"), ("base", "300"), ("ngpio", "64")):
            (chip / name).write_text(text + "\n")
        sandbox.add_usb_module("3f1e", "0a20")
        sandbox.set_sku("0CD1")
        row = ("3f1e:0a20", "KT310-WW-00", "normal", share)
        line = ("0CD1", "INTC1055:00:12", 312, etc)
        lines = [f"row: KT310-WW-00 (3f1e:0a20, normal), {share}",
                 f"reset line: SKU 0CD1, gpiochip INTC1055:00 line 12 = GPIO 312, {etc}"]
    else:
        sandbox.add_usb_module("3f1e", "0a12")
        sandbox.set_sku("0CBD")
        row = ("3f1e:0a12", "KT300-WW-00", "normal", "built in")
        line = ("0CBD", "", 883, "built in")
        lines = ["row: KT300-WW-00 (3f1e:0a12, normal), built in",
                 "reset line: SKU 0CBD, GPIO 883, built in"]
    client, _ = start_dbus(sandbox)
    client.wait_change("moduleState", "normal", timeout=10)
    assert client.get_property("moduleRow") == row
    assert client.get_property("resetLine") == line
    human = quilctl(sandbox, "status")
    assert human.returncode == 0, human.stderr
    assert human.stdout.splitlines()[2:4] == lines
    status = json.loads(quilctl(sandbox, "--json", "status").stdout)
    assert status["moduleRow"] == dict(zip(("key", "name", "mode", "source"), row))
    assert status["resetLine"] == {"sku": line[0], "line": line[1] or None, "gpio": line[2],
                                   "source": line[3]}
