# SPDX-License-Identifier: GPL-2.0-or-later
"""Who may do what: every sendMesg is checked with polkit by the class of its command id
before anything is done. The callers run as nobody (harness/user_client.py): polkit
always authorizes uid 0, and so does the daemon without asking it. A refusal answers
AccessDenied naming the action and leaves the module untouched; when polkit cannot
decide (hung, gone, absent) within the bound, root goes on and everyone else is refused,
queries too; a check that never answers holds up nobody else; a plain yes is reused for
a few seconds per caller and action.

polkit is python-dbusmock's stand-in (harness/polkit.py) where its modes are enough,
and the real polkitd (harness/real_polkit.py) for its rules, its answer to an absent
authentication agent and a polkitd that stops answering."""

import json
import pathlib
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sim"))
import at_modem  # noqa: E402
from dbus_ready import wait_exported  # noqa: E402
from harness.history import settle_firmware_question  # noqa: E402
from harness.polkit import ALLOW_USER_INTERACTION  # noqa: E402
from harness.real_polkit import RealPolkit  # noqa: E402
from harness.user_client import NOBODY, UserCallError, UserClient  # noqa: E402
from test_dbus_helper import ValueRecorder, wait_until  # noqa: E402

QUERY, CONFIGURE, RADIO, FLASH = (f"com.quillon.helper.{a}"
                                  for a in ("query", "configure", "radio", "flash"))
PORT_STATE, HW_RESET, EDL_FLASH, IMEI, FLIGHT_MODE = 0x2001, 0x2003, 0x2004, 0x1006, 0x4020
SAR_ENABLE, UNKNOWN = 0x4001, 0x7777
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
# The module's USB ids at work and in the download mode (sandbox.set_module), None: none.
MODULE = "3f1e:0a12"
DOWNLOAD_MODE = "05c6:9008"
SKU, GPIO = "0CBD", 883
MBIM_IDENT = "helper_mbim_analyzer"
POLICY_FILE = "data/com.quillon.helper.policy"
RADIO_RULES = "doc/examples/50-quillon-radio.rules"
DAEMON_USER = 1  # "daemon": a user with an account, not in the radio group
# The bound of a decision (8 s in the daemon) and what a client may see of it.
DECIDED_WITHIN = 10


class Rig:
    """Both daemons, the simulated AT port of a fitted module, the reset line's value
    file, a client as root and one as nobody; polkit as the test asks for it."""

    def __init__(self, sb):
        self.sb = sb
        self.modem = self.gpio = self.client = self.nobody = self.polkitd = None
        self.daemons = []

    def start(self, polkit, module, rules=None, groups=None, scenario=None):
        sb = self.sb
        sb.set_module(module)
        sb.set_sku(SKU)
        self.modem = at_modem.AtModem(sb.root, scenario=scenario)
        sb.link_dev("ttyUSB1", self.modem.slave)
        self.gpio = ValueRecorder(sb.gpio_dir / f"gpio{GPIO}" / "value")
        sb.start_bus(polkit=None if polkit in (None, "real") else polkit)
        if polkit == "real":
            self.polkitd = RealPolkit(sb, rules=rules, groups=groups)
        self.client = sb.dbus_client()
        self.daemons.append(sb.start_mbim_helper())
        sb.log.wait_for(r"Enter to loop: get request and deal!", timeout=10)
        self.daemons.append(sb.start_dbus_helper())
        wait_exported(self.client)
        if module == MODULE:
            # The D-Bus helper asks the module at work its firmware version first.
            settle_firmware_question(sb, self.modem)
        self.gpio.wait_for(b"1\n")  # the idle level, set at start-up
        self.nobody = UserClient(sb, NOBODY)

    def touched(self, cid, start):
        """What reached the module since log position start: AT bytes, a request in the
        MBIM helper, writes to the reset line."""
        self.sb.log.sync()
        return {
            "at": self.modem.received(),
            "mbim request": self.sb.log.count(rf"cid: 0x{cid:04x}$", start, ident=MBIM_IDENT),
            "reset line": self.gpio.data[len(b"1\n"):],
        }

    def close(self):
        for daemon in self.daemons:
            daemon.stop_checked()
        if self.gpio is not None:
            self.gpio.close()
        if self.modem is not None:
            self.modem.stop()


@pytest.fixture
def rig(sandbox):
    made = []

    def start(polkit="allow", module=MODULE, **kw):
        made.append(Rig(sandbox))
        made[-1].start(polkit, module, **kw)
        return made[-1]

    yield start
    for r in made:
        r.close()


def refused(call):
    """The message of a call answered AccessDenied."""
    with pytest.raises(UserCallError) as excinfo:
        call()
    assert excinfo.value.name == ACCESS_DENIED, excinfo.value
    return excinfo.value.message.removeprefix(f"GDBus.Error:{ACCESS_DENIED}: ")


UNTOUCHED = {"at": b"", "mbim request": 0, "reset line": b""}

# One row per action: the command, the module's USB mode, the reply when allowed, and
# what the module saw of it then.
ACTION_ROWS = [
    pytest.param(QUERY, IMEI, "", MODULE, (0, "861234560123456"),
                 {"at": b"AT+CGSN\r\n\r\n", "mbim request": 1, "reset line": b""}, id="query-imei"),
    pytest.param(CONFIGURE, FLIGHT_MODE, "1", MODULE, (0, "OK"),
                 {"at": b"AT+GTFMODE=1\r\n\r\n", "mbim request": 1, "reset line": b""},
                 id="configure-flight-mode"),
    pytest.param(CONFIGURE, HW_RESET, "", MODULE, (0, "reset_modem_hw_success"),
                 {"at": b"", "mbim request": 0, "reset line": b"0\n1\n"}, id="configure-hw-reset"),
    pytest.param(RADIO, SAR_ENABLE, "0", MODULE, (0, "OK"),
                 {"at": b"AT+BODYSAREN=0\r\n\r\n", "mbim request": 1, "reset line": b""},
                 id="radio-body-sar"),
    # A command id nobody serves may be one of a newer MBIM helper: an administrator's.
    pytest.param(RADIO, UNKNOWN, "", MODULE, (1, "ERROR"),
                 {"at": b"", "mbim request": 1, "reset line": b""}, id="radio-unknown-id"),
    # In download mode the EDL flash is served here: this payload is refused, before
    # anything is made, run or shown.
    pytest.param(FLASH, EDL_FLASH, "pkg", DOWNLOAD_MODE,
                 (1, "edl flash refused: payload names no ap field"), UNTOUCHED, id="flash-edl"),
]


@pytest.mark.parametrize("allowed", [True, False], ids=["allowed", "refused"])
@pytest.mark.parametrize("action, cid, payload, module, reply, effect", ACTION_ROWS)
def test_polkit_table(sandbox, rig, action, cid, payload, module, reply, effect, allowed):
    r = rig(polkit="deny", module=module)
    # Only this row's action is allowed: a cid checked as another action is refused.
    sandbox.polkit.set_allowed([action] if allowed else [])
    mark = sandbox.log.mark()
    if allowed:
        result = r.nobody.send_mesg(3, cid, 0, None, payload)
        assert (result.serviceid, result.cid, result.rtcode, result.payload) == (3, cid, *reply)
        if effect["reset line"]:
            r.gpio.wait_for(b"1\n" + effect["reset line"])
        if effect["at"]:
            r.modem.wait_received(effect["at"])
        assert r.touched(cid, mark) == effect
    else:
        message = refused(lambda: r.nobody.send_mesg(3, cid, 0, None, payload))
        assert message == f"Not authorized for {action} (command id 0x{cid:04x})"
        sandbox.log.wait_for(rf"\[Error\]: .*refused cid: 0x{cid:04x} of uid {NOBODY} "
                             rf"\({action}\): not authorized$", start=mark)
        assert r.touched(cid, mark) == UNTOUCHED
    (check,) = sandbox.polkit.wait_checks(1)
    assert check == ("system-bus-name", r.nobody.names[0], action, 0)
    # The action the daemon asks for is one the installed policy file declares.
    declared = [a.get("id") for a in ET.parse(sandbox.repo / POLICY_FILE).getroot()]
    assert action in declared


def test_root_is_allowed_without_asking_polkit(sandbox, rig):
    """polkit always authorizes uid 0: the daemon does not ask it, so root's calls go
    on whatever state polkit is in."""
    r = rig(polkit="deny")
    assert r.client.send_mesg(1, IMEI).payload == "861234560123456"
    assert r.client.send_mesg(1, HW_RESET).payload == "reset_modem_hw_success"
    assert sandbox.polkit.checks() == []


def test_interactive_caller_is_asked_only_when_polkit_wants_authentication(sandbox, rig):
    """A caller that allows interaction is first checked without it: a plain yes needs
    no prompt and is reused as any other."""
    r = rig(polkit="allow", module=None)
    for _ in range(2):
        result = r.nobody.send_mesg(1, PORT_STATE, interactive=True)
        assert result.reply == ((1, PORT_STATE), 0, 7, "noport\n")
    checks = sandbox.polkit.wait_checks(1)
    assert [(c.action, c.flags) for c in checks] == [(QUERY, 0)]
    assert ALLOW_USER_INTERACTION not in [c.flags for c in checks]


def test_real_polkit_rules_uid_0_and_a_caller_without_an_agent(sandbox, rig):
    """The real polkitd: a rule that refuses nobody the queries; an administrator's
    action asked for by a caller that allows interaction, with no agent to ask."""
    rules = {"50-test.rules": """polkit.addRule(function(action, subject) {
    if (action.id == "com.quillon.helper.query" && subject.user == "nobody")
        return polkit.Result.NO;
});"""}
    r = rig(polkit="real", rules=rules)
    mark = sandbox.log.mark()
    assert refused(lambda: r.nobody.send_mesg(1, IMEI)) == \
        f"Not authorized for {QUERY} (command id 0x1006)"
    assert refused(lambda: r.nobody.send_mesg(1, FLIGHT_MODE, payload="1", interactive=True)) \
        == f"Not authorized for {CONFIGURE} (command id 0x4020)"
    sandbox.log.wait_for(rf"refused cid: 0x4020 of uid {NOBODY} \({CONFIGURE}\)", start=mark)
    assert r.touched(IMEI, mark) == UNTOUCHED
    # Another user the rule does not name gets the queries, allow_any says yes.
    other = UserClient(sandbox, DAEMON_USER)
    assert other.send_mesg(2, IMEI).payload == "861234560123456"
    assert r.client.send_mesg(3, FLIGHT_MODE, payload="1").payload == "OK"


@pytest.mark.parametrize("member", [True, False], ids=["in-group", "not-in-group"])
def test_radio_class_granted_to_a_group_by_the_example_rules(sandbox, rig, member):
    """The shipped example: the members of quillon-radio may set body SAR without
    authenticating; everyone else needs an administrator (auth_admin_keep)."""
    rules = {"50-quillon-radio.rules": (sandbox.repo / RADIO_RULES).read_text()}
    r = rig(polkit="real", rules=rules,
            groups={"quillon-radio": ["nobody"] if member else ["daemon"]})
    mark = sandbox.log.mark()
    call = lambda: r.nobody.send_mesg(1, SAR_ENABLE, payload="0")  # noqa: E731
    if member:
        assert call().reply == ((1, SAR_ENABLE), 0, 2, "OK")
        r.modem.wait_received(b"AT+BODYSAREN=0\r\n")
    else:
        assert refused(call) == f"Not authorized for {RADIO} (command id 0x4001)"
        sandbox.log.wait_for(rf"refused cid: 0x4001 of uid {NOBODY} \({RADIO}\): not "
                             r"authorized \(authentication required\)", start=mark)
        assert r.touched(SAR_ENABLE, mark) == UNTOUCHED
    # The same user's queries are no business of the rule.
    assert r.nobody.send_mesg(1, 0x4002).payload == "1"


def test_polkit_hung_decides_within_the_bound(sandbox, rig):
    """polkitd stopped (SIGSTOP) before the daemon ever asked it: fetching the authority
    hangs as well as every check. Each call is decided within the bound, nobody's
    refused, root's served at once; one log line for the failure, not one per call."""
    r = rig(polkit="real")
    r.polkitd.hang()
    mark = sandbox.log.mark()
    calls = [r.nobody.call(n, IMEI, timeout=30) for n in range(3)]
    time.sleep(0.5)
    root = r.client.send_mesg(4, IMEI)
    assert root.payload == "861234560123456" and root.elapsed < 2, root
    for call in calls:
        with pytest.raises(UserCallError) as excinfo:
            call.result(30)
        assert excinfo.value.name == ACCESS_DENIED
        assert excinfo.value.elapsed < DECIDED_WITHIN, excinfo.value.elapsed
    sandbox.log.sync()
    assert sandbox.log.count(r"polkit cannot decide", mark) == 1
    assert sandbox.log.count(r"refused cid", mark) == 0
    assert r.modem.received() == b"AT+CGSN\r\n\r\n"  # root's alone


def test_check_unanswered_is_decided_within_the_bound(sandbox, rig):
    """polkit's name answers the authority's properties but never a check: each call is
    refused within the bound, whatever its class, with one log line for all."""
    r = rig(polkit="hang", module=None)
    mark = sandbox.log.mark()
    calls = [r.nobody.call(1, cid, 0, None, payload, timeout=30)
             for cid, payload in ((PORT_STATE, ""), (FLIGHT_MODE, "1"), (SAR_ENABLE, "0"))]
    for call in calls:
        with pytest.raises(UserCallError) as excinfo:
            call.result(30)
        assert excinfo.value.name == ACCESS_DENIED
        assert 7 < excinfo.value.elapsed < DECIDED_WITHIN, excinfo.value.elapsed
    sandbox.log.sync()
    assert sandbox.log.count(r"polkit cannot decide \(no answer in time\): callers other than "
                             r"root are refused until it can$", mark) == 1
    assert r.touched(FLIGHT_MODE, mark) == UNTOUCHED


def test_polkit_gone_fails_safe(sandbox, rig):
    """With a rule refusing nobody the queries, polkitd dies: "no decision" must not
    override the administrator's rule. Root is served throughout."""
    rules = {"50-test.rules": """polkit.addRule(function(action, subject) {
    if (action.id == "com.quillon.helper.query" && subject.user == "nobody")
        return polkit.Result.NO;
});"""}
    r = rig(polkit="real", rules=rules)
    assert refused(lambda: r.nobody.send_mesg(1, IMEI))
    r.polkitd.stop()
    mark = sandbox.log.mark()
    for cid, payload in ((IMEI, ""), (PORT_STATE, ""), (FLIGHT_MODE, "1")):
        started = time.monotonic()
        assert refused(lambda: r.nobody.send_mesg(2, cid, payload=payload))
        assert time.monotonic() - started < DECIDED_WITHIN
    sandbox.log.wait_for(r"\[Error\]: .*polkit cannot decide \(polkit is not on the bus\): "
                         r"callers other than root are refused until it can$", start=mark)
    assert sandbox.log.count(r"polkit cannot decide", mark) == 1
    assert r.touched(IMEI, mark) == UNTOUCHED
    assert r.client.send_mesg(3, IMEI).payload == "861234560123456"


def test_without_polkit_only_root_is_served(sandbox, rig):
    r = rig(polkit=None)
    mark = sandbox.log.mark()
    for cid in (IMEI, PORT_STATE, HW_RESET):
        assert refused(lambda: r.nobody.send_mesg(2, cid))
    assert r.touched(IMEI, mark) == UNTOUCHED
    assert r.client.send_mesg(3, IMEI).payload == "861234560123456"


def test_check_that_never_answers_holds_up_nobody_else(sandbox, rig):
    """With polkit silent, a waiting check must not stop the daemon's loop: other
    method calls, signals and the next caller's check go on meanwhile."""
    r = rig(polkit="hang", module=None)
    waiting = r.nobody.call(1, HW_RESET, timeout=40)
    (first,) = sandbox.polkit.wait_checks(1)
    other = sandbox.dbus_client()
    # Calls answered from the same loop (a blocked loop would let them time out).
    other.connection.call_sync("com.quillon.helper", "/com/quillon/helper",
                               "org.freedesktop.DBus.Peer", "Ping", None, None,
                               0, 5000, None)
    wait_exported(other)
    # A signal made of a control message.
    sandbox.queues.send_control(1, 0x11, b"SIM inserted")
    other.wait_signal("simcardChange", args=("SIM inserted",))
    # A second caller's check is started while the first one waits.
    second_caller = UserClient(sandbox, DAEMON_USER)
    queried = second_caller.call(2, PORT_STATE, timeout=40)
    second = sandbox.polkit.wait_checks(2)[1]
    assert (first.action, first.bus_name) == (CONFIGURE, r.nobody.names[0])
    assert (second.action, second.bus_name) == (QUERY, second_caller.names[0])
    sandbox.polkit.release()
    assert queried.result().reply == ((2, PORT_STATE), 0, 7, "noport\n")
    assert waiting.result().payload == "reset_modem_hw_success"


def test_caller_that_leaves_while_polkit_checks_is_forgotten(sandbox, rig):
    """nobody asks for a reset and leaves the bus while polkit has not answered: its
    call is dropped, not decided (no failure of polkit is reported for it), and the
    reset never runs, whatever polkit says later."""
    r = rig(polkit="hang", module=None)
    mark = sandbox.log.mark()
    r.nobody.call(1, HW_RESET, timeout=30)
    sandbox.polkit.wait_checks(1)
    r.nobody.kill()
    sandbox.polkit.hang(False)
    sandbox.polkit.release()
    other = UserClient(sandbox, DAEMON_USER)
    assert other.send_mesg(2, PORT_STATE).payload == "noport\n"
    sandbox.log.sync()
    assert sandbox.log.count(r"polkit cannot decide", mark) == 0
    assert r.gpio.data == b"1\n"


def test_plain_yes_reused_per_caller_until_polkit_changes(sandbox, rig):
    r = rig(polkit="allow", module=None)
    for _ in range(20):
        assert r.nobody.send_mesg(1, PORT_STATE).payload == "noport\n"
    # A reset is another action: checked on its own.
    assert r.nobody.send_mesg(1, HW_RESET).payload == "reset_modem_hw_success"
    other = UserClient(sandbox, DAEMON_USER)
    assert other.send_mesg(2, PORT_STATE).payload == "noport\n"
    me, them = r.nobody.names[0], other.names[0]
    assert [(c.bus_name, c.action) for c in sandbox.polkit.wait_checks(3)] == [
        (me, QUERY), (me, CONFIGURE), (them, QUERY)]
    # polkit's rules change (its Changed signal): no earlier yes holds.
    sandbox.polkit.allow_unknown(False)
    sandbox.polkit.emit_changed()
    assert refused(lambda: r.nobody.send_mesg(1, PORT_STATE))
    # A refusal is never reused.
    sandbox.polkit.allow_unknown(True)
    assert r.nobody.send_mesg(1, PORT_STATE).payload == "noport\n"
    assert len(sandbox.polkit.wait_checks(5)) == 5


# Queries whose AT command the module never answers: each costs its caller's turn the
# AT port's 5 s. One per flooding uid, so that the modem's log tells whose turn it was.
SILENT_QUERIES = [(0x1001, b"AT+GTSAPFWVER?"), (0x1002, b"AT+CGMR"), (0x1003, b"AT+GTCUSTPACKVER?"),
                  (0x1004, b"AT+GTCFGELEMVER?"), (0x1005, b"AT+GTDEVPACKVER?"),
                  (0x4002, b"AT+BODYSAREN?"), (0x4004, b"AT+BODYSARMODE?"),
                  (0x4008, b"AT+BODYSARVER?")]
AT_COMMAND_LIMIT = 5  # the MBIM helper's wait for an AT answer
FLOOD_UIDS = range(5001, 5009)
# The first flooding uid: more calls than a uid may hold (32); the others a few each
# (every call of theirs asks polkit: a few hundred at once would outlast its answer
# bound on a loaded machine).
FLOOD_CALLS = 34
FEW_CALLS = 3


@pytest.mark.slow
@pytest.mark.parametrize("k", range(1, 9))
def test_root_first_beside_flooding_uids(sandbox, rig, k):
    """k other users (the real polkitd lets any of them ask queries) keep calls waiting
    on commands the module never answers, the first of them more than its 32. Root's
    query waits at most for the one request in flight, whatever k; the other uids still
    take turns; the refusals beyond the bound are one log line."""
    scenario = json.loads(json.dumps(at_modem.DEFAULT_SCENARIO))
    for _, command in SILENT_QUERIES:
        scenario["commands"][command.decode()] = {"final": None}
    for uid in FLOOD_UIDS[:k]:
        sandbox.add_user(f"flood{uid}", uid, uid, "/nonexistent")
    r = rig(polkit="real", scenario=scenario)
    mark = sandbox.log.mark()
    flooders = []
    for n, (uid, (cid, _)) in enumerate(zip(FLOOD_UIDS[:k], SILENT_QUERIES)):
        flooders.append(UserClient(sandbox, uid))
        flooders[-1].flood(cid, FLOOD_CALLS if n == 0 else FEW_CALLS, timeout=600)
    # The first uid's calls beyond its bound answered at once, its others waiting.
    wait_until(lambda: flooders[0].tally().get("rtcode 1", 0) >= FLOOD_CALLS - 32, timeout=30,
               what="the calls beyond 32 refused")
    wait_until(lambda: any(command in r.modem.received() for _, command in SILENT_QUERIES),
               timeout=30, what="a flood request in flight")

    result = r.client.send_mesg(1, IMEI, timeout=120)
    print(f"k={k}: root waited {result.elapsed:.2f} s")
    assert result.reply == ((1, IMEI), 0, 15, "861234560123456")
    # The request in flight (at most the AT port's wait), then root's own.
    assert result.elapsed < AT_COMMAND_LIMIT + 1.5, result.elapsed

    # The others take turns: the flood requests after root's come from as many uids as
    # there are before any uid comes again (two more turns are waited for).
    turns = min(k, 3)
    wait_until(lambda: sum(r.modem.received().count(c) for _, c in SILENT_QUERIES) >= turns,
               timeout=AT_COMMAND_LIMIT * turns + 10, what=f"{turns} flood requests sent")
    sent = r.modem.received()
    assert len({command for _, command in SILENT_QUERIES[:k] if command in sent}) >= turns, sent
    sandbox.log.sync()
    # One line for the refusals beyond the bound.
    assert sandbox.log.count(r"has 32 requests waiting, cid 0x[0-9a-f]+ refused", mark) == 1
