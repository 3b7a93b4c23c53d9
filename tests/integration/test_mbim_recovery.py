# SPDX-License-Identifier: GPL-2.0-or-later
"""Faults on the MBIM link while the module stays present, end to end: both daemons,
the simulated MBIM modem behind the real proxy, a D-Bus client.

Each scenario keeps a request pending in the module when the fault strikes, checks that
every sendMesg gets exactly one reply (its own serviceid and cid, the right answer or
"ERROR"), that requests made while the link is down are answered "ERROR" at once, and
that the MBIM command ids answer correctly again within 5 s of the fault ending,
without any udev event. The time from the fault's end to the first correct answer is
printed and recorded as the test's "recovery_s" property."""

import itertools
import os
import signal
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from dbus_ready import wait_exported
from mbim_sim import OPENED, MbimModem, kill_proxies_in, netns_of, proxies_in

MODULE = "3f1e:0a12"
EXISTED = ("[ModemState]cellular existed!",)
HOME, ROAMING = "310260", "310410"
HOME_CID, NETWORK_CID = 0x1007, 0x4026
# The network query is held this long in the module, so that it is pending at the fault.
HELD = 4.0
RECOVERY_LIMIT = 5.0
TIMED_OUT = "timed out"
# What "at once" means for an answer while the link is down.
PROMPT = 1.5
SCENARIO = {"home_provider": HOME, "register_provider": ROAMING, "ready_states": [1],
            "delays": {"register_state": HELD}}


class Rig:
    def __init__(self, sb):
        self.sb = sb
        self.serviceids = itertools.count(1)
        self.modems = [MbimModem(sb, SCENARIO, tag="mbim0")]
        # The start-up search begins once the object is exported, so that the first
        # signal has somewhere to go.
        sb.set_module(MODULE)
        sb.start_bus()
        self.client = sb.dbus_client()
        self.mbim = sb.start_mbim_helper()
        self.netns = netns_of(self.mbim.pid)
        self.dbus = sb.start_dbus_helper()
        wait_exported(self.client)
        self.client.wait_signal("cellularState", timeout=15, args=EXISTED)
        sb.log.wait_for(OPENED, timeout=15)
        self.pool = ThreadPoolExecutor(max_workers=2)

    @property
    def modem(self):
        return self.modems[-1]

    def send(self, cid):
        """One sendMesg: its reply must be its own, and right or a failure: "ERROR"
        from the MBIM helper, or the request echoed with rtcode 1 by the D-Bus helper
        when no answer came in time. Returns (answer text, None for "ERROR" or
        TIMED_OUT, seconds it took)."""
        serviceid = next(self.serviceids)
        result = self.client.send_mesg(serviceid, cid, timeout=20)
        (sid, rcid), rtcode, length, payload = result.reply
        assert (sid, rcid) == (serviceid, cid), result.reply
        expected = HOME if cid == HOME_CID else ROAMING
        if rtcode == 0:
            assert (length, payload) == (len(expected), expected), result.reply
            return payload, result.elapsed
        if (rtcode, length, payload) == (1, 0, ""):
            return TIMED_OUT, result.elapsed
        assert (rtcode, length, payload) == (1, 5, "ERROR"), result.reply
        return None, result.elapsed

    def pending(self, cid=NETWORK_CID):
        """A request sent from another thread and held in the module: returns its
        future once the module has the command."""
        before = len(self.modem.received("register_state"))
        future = self.pool.submit(self.send, cid)
        self.modem.wait_received("register_state", count=before + 1)
        return future

    def assert_down_answers_at_once(self):
        answer, elapsed = self.send(HOME_CID)
        assert answer is None and elapsed < PROMPT, (answer, elapsed)

    def recovered(self, fault_end, mark, record_property, what):
        """Waits for the port to be open again after the fault, then wants correct
        answers within the limit. Returns the seconds from fault_end."""
        self.sb.log.wait_for(OPENED, start=mark, timeout=RECOVERY_LIMIT + 2)
        answer, _ = self.send(HOME_CID)
        took = time.monotonic() - fault_end
        assert answer == HOME
        print(f"recovery after {what}: {took:.2f} s")
        record_property("recovery_s", round(took, 2))
        assert took <= RECOVERY_LIMIT, f"{what}: answers correct again after {took:.2f} s"
        self.modem.set(delays={})
        assert self.send(NETWORK_CID)[0] == ROAMING
        return took

    def close(self):
        self.pool.shutdown(wait=True)
        for modem in self.modems:
            modem.stop()
        kill_proxies_in(self.netns)


@pytest.fixture
def rig(sandbox):
    rigs = []

    def start():
        r = Rig(sandbox)
        rigs.append(r)
        return r

    yield start
    for r in rigs:
        r.close()
        for daemon in (r.mbim, r.dbus):
            daemon.stop_checked()


def test_proxy_killed(sandbox, rig, record_property):
    """mbim-proxy dies: the pending request is answered "ERROR" at once, and the port
    is opened again through a new proxy."""
    r = rig()
    pending = r.pending()
    proxies = proxies_in(r.netns)
    assert proxies, "no mbim-proxy in the sandbox"
    mark = sandbox.log.mark()
    for pid in proxies:
        os.kill(pid, signal.SIGKILL)
    killed = time.monotonic()
    answer, _ = pending.result(timeout=10)
    assert answer is None and time.monotonic() - killed < PROMPT
    sandbox.log.wait_for(r"mbim port lost: ", start=mark, timeout=5)
    r.recovered(killed, mark, record_property, "mbim-proxy killed")
    assert sandbox.log.count(r"attempt 1 to open it again", start=mark) == 1


def test_port_closed_mid_request_and_back(sandbox, rig, record_property):
    """The port's pty goes away while a request is pending and a new one appears
    later under the same name, with no udev event."""
    r = rig()
    pending = r.pending()
    mark = sandbox.log.mark()
    r.modem.stop()
    sandbox.unlink_dev("cdc-wdm0")
    closed = time.monotonic()
    answer, _ = pending.result(timeout=10)
    assert answer is None and time.monotonic() - closed < PROMPT
    sandbox.log.wait_for(r"mbim port lost: ", start=mark, timeout=5)
    # Down for a while: the attempts back off, one line each, and requests fail fast.
    sandbox.log.wait_for(r"attempt 3 to open it again in 2000 ms!", start=mark, timeout=10)
    r.assert_down_answers_at_once()
    r.modems.append(MbimModem(sandbox, SCENARIO, tag="mbim1"))
    back = time.monotonic()
    r.recovered(back, mark, record_property, "port closed and back")
    attempts = sandbox.log.count(r"attempt \d+ to open it again in \d+ ms!", start=mark)
    assert 3 <= attempts <= 5


@pytest.mark.slow
def test_mbim_helper_killed_mid_request_and_restarted(sandbox, rig, record_property):
    """The MBIM helper dies with a request pending and a service manager starts it
    again: the D-Bus helper answers the pending request, and the new MBIM helper
    gets the module announced without any udev event."""
    r = rig()
    pending = r.pending()
    os.kill(r.mbim.pid, signal.SIGKILL)
    r.mbim.wait(5)
    # Nobody left to answer it but the D-Bus helper's time-out.
    assert pending.result(timeout=10)[0] == TIMED_OUT
    mark = sandbox.log.mark()
    signals = r.client.mark()
    r.mbim = sandbox.start_mbim_helper()
    started = time.monotonic()
    sandbox.log.wait_for(r"ask for the module to be announced again!", start=mark)
    r.recovered(started, mark, record_property, "MBIM helper restarted")
    # The new process learnt the SIM state again.
    r.client.wait_signal("simcardChange", start=signals, args=("SIM inserted",), timeout=5)


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_dbus_helper_restarted(sandbox, rig, record_property, stop):
    """The D-Bus helper goes (removing the queues when stopped, leaving them when
    killed) and comes back: the MBIM helper serves its requests again."""
    r = rig()
    assert r.send(HOME_CID)[0] == HOME
    r.dbus.signal(stop)
    r.dbus.wait(10)
    mark = sandbox.log.mark()
    r.dbus = sandbox.start_dbus_helper()
    started = time.monotonic()
    wait_exported(r.client)
    answer, _ = r.send(HOME_CID)
    took = time.monotonic() - started
    assert answer == HOME
    print(f"recovery after D-Bus helper restart ({stop.name}): {took:.2f} s")
    record_property("recovery_s", round(took, 2))
    assert took <= RECOVERY_LIMIT
    # The MBIM helper kept its port (the announcement changed nothing).
    sandbox.log.wait_for(r"mbim device has been inited!", start=mark, timeout=10)
    assert sandbox.log.count(r"mbim port lost", start=mark) == 0


def test_dbus_helper_back_while_the_link_is_down(sandbox, rig, record_property):
    """A D-Bus helper that starts while the MBIM link is down announces the module, and
    the port is opened at once instead of at the next backoff step."""
    r = rig()
    r.dbus.signal(signal.SIGTERM)
    r.dbus.wait(10)
    mark = sandbox.log.mark()
    r.modem.stop()
    sandbox.unlink_dev("cdc-wdm0")
    sandbox.log.wait_for(r"attempt 4 to open it again in 4000 ms!", start=mark, timeout=15)
    r.modems.append(MbimModem(sandbox, SCENARIO, tag="mbim1"))
    back = time.monotonic()
    r.dbus = sandbox.start_dbus_helper()
    wait_exported(r.client)
    r.recovered(back, mark, record_property, "D-Bus helper back, link down")
