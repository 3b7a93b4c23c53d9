# SPDX-License-Identifier: GPL-2.0-or-later
"""Beside the real ModemManager: on a laptop it runs too, shares the MBIM port through
the same mbim-proxy, opens the AT port unless the project's udev rule keeps it off, and
is asked to leave the module alone during a fastboot flash.

Each scenario runs Debian's ModemManager in the sandbox (harness/real_modem_manager.py)
managing the simulated module (the MBIM simulator serving what ModemManager asks, the
AT simulator as ttyUSB1), then both helpers or the MBIM helper alone. ModemManager
probes the module for a few seconds after each start and each return of the module, so
every scenario here is slow."""

import json
import pathlib
import sys

import pytest

from dbus_ready import wait_exported
from harness import firmware
from harness.real_modem_manager import (DEVICE, DISABLED, MISSING, PORT_AT, PORT_IGNORED,
                                        PORT_MBIM, PORT_NET, REGISTERED, ModemManager,
                                        available)
from harness.udev_events import UdevEvents
from mbim_sim import OPENED, Helper, MbimModem, kill_proxies_in, netns_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sim"))
import at_modem  # noqa: E402

pytestmark = [pytest.mark.slow, pytest.mark.skipif(not available(), reason=MISSING)]

MODULE = "3f1e:0a12"
MODULE_PATH = DEVICE[len("/sys"):]
HOME, ROAMING, NEW_NETWORK = "310260", "310410", "310999"
SCENARIO = {"connection_manager": True, "home_provider": HOME, "register_provider": ROAMING}
HOME_CID, NETWORK_CID, ATI7, FASTBOOT = 0x1007, 0x4026, 0x3004, 0x100A
EXISTED = ("[ModemState]cellular existed!",)
MISSING_SIGNAL = ("[ModemState]cellular missing!",)
ROAM_CHANGED = ("roam mccmnc changed!",)
MBIM_AND_NET = {"cdc-wdm0": PORT_MBIM, "wwan0": PORT_NET}
HELD = (r"\[Warning\]: .*AT port /dev/ttyUSB1 is held by ModemManager "
        r"\(/org/freedesktop/ModemManager1/Modem/\d+\), .*the udev rule 77-quil-helper.rules "
        r"keeps ModemManager off it")
NOT_HELD = r"\[Debug\]: .*ModemManager does not hold AT port /dev/ttyUSB1"
# What ModemManager writes to an AT port it probes.
MM_PROBES = (b"AT+CGMI", b"ATE0", b"AT+GCAP")


class Rig:
    """The module, the real ModemManager managing it (listed, not yet enabled), and on
    demand both helpers with a D-Bus client."""

    def __init__(self, sb, ignore_rule=True):
        self.sb = sb
        self.modems = [MbimModem(sb, SCENARIO, tag="mbim0")]
        self.at = at_modem.AtModem(sb.root)
        sb.link_dev("ttyUSB1", self.at.slave)
        self.mm = ModemManager(sb, ignore_rule=ignore_rule)
        self.path, self.mm_modem = self.mm.wait_modem()
        self.client = self.mm.client
        self.daemons = []
        self.netns = None

    @property
    def modem(self):
        return self.modems[-1]

    def start_helpers(self):
        """Both helpers; the module (in /sys since ModemManager started) found by the
        start-up search once the object is exported, so that the first signal goes out,
        its MBIM port open and the start-up queries answered."""
        self.events = UdevEvents(self.sb)
        mark = self.sb.log.mark()
        self.mbim = self.sb.start_mbim_helper()
        self.netns = netns_of(self.mbim.pid)
        self.dbus = self.sb.start_dbus_helper()
        self.daemons = [self.mbim, self.dbus]
        wait_exported(self.client)
        self.client.wait_signal("cellularState", timeout=15, args=EXISTED)
        self.sb.log.wait_for(OPENED, timeout=15, start=mark)
        self.client.wait_signal("roamRegion", timeout=15, args=ROAM_CHANGED)

    def send(self, cid, payload="", serviceid=1, timeout=20):
        return self.client.send_mesg(serviceid, cid, 0, None, payload, timeout=timeout).reply

    def close(self):
        for modem in self.modems:
            modem.stop()
        self.at.stop()
        kill_proxies_in(self.netns)
        for daemon in self.daemons:
            daemon.stop_checked()


@pytest.fixture
def rig(sandbox):
    rigs = []

    def start(**kwargs):
        r = Rig(sandbox, **kwargs)
        rigs.append(r)
        return r

    yield start
    for r in rigs:
        r.close()


def test_mbim_queries_and_indications_while_modem_manager_holds_the_modem(sandbox, rig):
    r = rig()
    assert r.mm_modem.ports == {**MBIM_AND_NET, "ttyUSB1": PORT_IGNORED}
    assert r.mm_modem.state == DISABLED
    r.start_helpers()
    # ModemManager enables the modem through the same proxy while the helper has it open.
    r.mm.enable(r.path)
    assert r.send(HOME_CID) == ((1, HOME_CID), 0, len(HOME), HOME)
    assert r.send(NETWORK_CID, serviceid=2) == ((2, NETWORK_CID), 0, len(ROAMING), ROAMING)
    # An indication reaches both: the helper's signal, ModemManager's operator.
    mark = r.client.mark()
    r.modem.set(register_provider=NEW_NETWORK)
    r.modem.indicate("register_state", provider_id=NEW_NETWORK)
    r.client.wait_signal("roamRegion", timeout=10, start=mark, args=ROAM_CHANGED)
    r.mm.wait_modem(state=REGISTERED, operator=NEW_NETWORK)
    assert r.send(NETWORK_CID, serviceid=3) == ((3, NETWORK_CID), 0, 6, NEW_NETWORK)
    # Nothing of the helper's closed the port under ModemManager or the other way round.
    assert sandbox.log.count(r"mbim port lost") == 0
    assert r.mm.modems()[r.path].state == REGISTERED
    assert r.mbim.alive() and r.dbus.alive()


def package_for_the_flash(sb):
    """The modem image of a package in the default place: every directory on the way
    root's and writable by root alone, as a real installation has it."""
    steps = firmware.make_package(sb, modem="M3")
    root = firmware.package_root(sb)
    for path in [*root.rglob("*"), root, *root.parents]:
        if path == sb.opt_dir.parent:
            break
        path.chmod(0o755 if path.is_dir() else 0o644)
    return steps


@pytest.mark.parametrize("outcome", ["ok", "fail"])
def test_fastboot_flash_inhibits_the_modem_in_modem_manager(sandbox, rig, outcome):
    r = rig()
    steps = package_for_the_flash(sandbox)
    firmware.script_fastboot(sandbox, {"modem": firmware.FAIL} if outcome == "fail" else None)
    sandbox.make_xauthority()
    r.start_helpers()
    # From now on /sys shows the module in its bootloader once it was sent there.
    firmware.follow_module(sandbox, r.at.record_file)
    r.mm.enable(r.path)
    mark = r.client.mark()
    reply = r.send(FASTBOOT, "md:M3", timeout=25)
    assert reply == ((1, FASTBOOT), 0, 17, "fastboot_flashing")
    # Asked before the module was touched: the modem is gone while the flash runs.
    r.client.wait_signal("fastbootStatus", timeout=10, start=mark, args=("fastboot flashing...",))
    assert r.mm.modems() == {}
    final = f"fastboot flash {outcome}"
    r.client.wait_signal("fastbootStatus", timeout=20, start=mark, args=(final,))
    assert sandbox.tool_calls("fastboot") == \
        [["flash", part, path] for part, path in steps] + [["reboot"]]
    # Released at the end, whatever the outcome: ModemManager probes the module again.
    path, modem = r.mm.wait_modem(timeout=20)
    assert modem.ports == {**MBIM_AND_NET, "ttyUSB1": PORT_IGNORED}
    sandbox.log.wait_for(rf"ModemManager manages {DEVICE} again", timeout=5)


def test_module_removed_and_back_while_modem_manager_holds_it(sandbox, rig):
    r = rig()
    r.start_helpers()
    r.mm.enable(r.path)
    # The module leaves USB: its ports go, for ModemManager and for the helpers.
    mark = r.client.mark()
    log_mark = sandbox.log.mark()
    sandbox.set_module(None)
    r.modem.stop()
    sandbox.unlink_dev("cdc-wdm0")
    sandbox.unlink_dev("ttyUSB1")
    r.mm.report_ports("remove")
    r.events.event("remove", "usb", MODULE_PATH)
    r.client.wait_signal("cellularState", timeout=10, start=mark, args=MISSING_SIGNAL)
    r.mm.wait_no_modem()
    assert r.send(HOME_CID) == ((1, HOME_CID), 1, 5, "ERROR")
    # And comes back: both find it again.
    r.modems.append(MbimModem(sandbox, SCENARIO, tag="mbim1"))
    sandbox.link_dev("ttyUSB1", r.at.slave)
    sandbox.set_module(MODULE)
    r.mm.report_ports("add")
    r.events.event("add", "usb", MODULE_PATH)
    r.client.wait_signal("cellularState", timeout=15, start=mark, args=EXISTED)
    sandbox.log.wait_for(OPENED, timeout=15, start=log_mark)
    path, modem = r.mm.wait_modem(timeout=20)
    assert modem.ports == {**MBIM_AND_NET, "ttyUSB1": PORT_IGNORED}
    r.mm.enable(path)
    assert r.send(HOME_CID, serviceid=2) == ((2, HOME_CID), 0, len(HOME), HOME)
    assert r.send(NETWORK_CID, serviceid=3) == ((3, NETWORK_CID), 0, len(ROAMING), ROAMING)
    assert r.mbim.alive() and r.dbus.alive()


ATI7_ANSWER = b"ATI7\r\r\nQuillon\r\n\r\nKT300-WW-00\r\n\r\nRevision: KT300.1.2.3.4\r\n\r\nOK\r\n"


@pytest.mark.parametrize("ignore_rule", [True, False], ids=["ignore-rule", "no-rule"])
def test_at_port_beside_modem_manager(sandbox, rig, ignore_rule):
    r = rig(ignore_rule=ignore_rule)
    r.mm.enable(r.path)
    ports = r.mm.modems()[r.path].ports
    assert ports == {**MBIM_AND_NET, "ttyUSB1": PORT_IGNORED if ignore_rule else PORT_AT}
    before = len(r.at.received())
    sandbox.set_module(MODULE)
    helper = Helper(sandbox)
    r.daemons.append(helper.daemon)
    replies = [helper.request(ATI7, serviceid=n, timeout=7) for n in (1, 2)]
    sandbox.log.wait_for(NOT_HELD if ignore_rule else HELD, timeout=10)
    # One look a minute: one line for both exchanges.
    assert sandbox.log.count(NOT_HELD) == (1 if ignore_rule else 0)
    assert sandbox.log.count(HELD) == (0 if ignore_rule else 1)
    if ignore_rule:
        # ModemManager never wrote to the port: the helper's commands were all it got,
        # and every answer was the helper's.
        assert r.at.received()[before:] == b"ATI7\r\n\r\n" * 2
        assert [(m.rtcode, m.payload) for m in replies] == [(0, ATI7_ANSWER)] * 2
    else:
        # ModemManager wrote to the port and reads it: whatever the helper read of it,
        # each request still got its one reply in time (Helper.request).
        assert any(probe in r.at.received() for probe in MM_PROBES)
        assert all(m.rtcode in (0, 1) for m in replies)
    # quilctl status tells it too, from ModemManager itself; without the D-Bus helper
    # (not running here) the module's part is unknown and the exit status says so.
    quilctl = sandbox.build_dir / "quilctl" / "quilctl"
    status = sandbox.run([quilctl, "--json", "status"])
    assert status.returncode == 3, status.stderr
    holder = None if ignore_rule else {"modem": r.path, "port": "ttyUSB1"}
    assert json.loads(status.stdout)["modemManager"] == {"onBus": True, "atPortHolder": holder}
    human = sandbox.run([quilctl, "status"]).stdout.splitlines()
    assert human[-1] == ("ModemManager: leaves the module's AT port alone" if ignore_rule else
                         f"ModemManager: holds the module's AT port /dev/ttyUSB1 ({r.path}) and "
                         "takes answers of the helper's AT commands: the udev rule "
                         "77-quil-helper.rules keeps it off that port")
