# SPDX-License-Identifier: GPL-2.0-or-later
"""A flash that cannot half-happen: refused on low battery, its tools stopped when they
fall silent (with the failure status and the busy state ended), carried through a stop
signal, remembered across a daemon that was killed, holding logind's inhibitor lock,
and its dialog shown to the user at seat0.

The EDL road runs in the D-Bus helper alone (fake qdl and zenity); the fastboot road in
the MBIM helper alone, requests on queue 0, against the simulated AT port. Tools that
must wait for the test wait for a "go" file in the sandbox's tools dir."""

import os
import select
import signal
import sys
import time
from pathlib import Path

import pytest

from dbus_ready import wait_exported
from harness import firmware
from harness.firmware import fake_qdl, make_edl_package, program_xml, seen_by_qdl
from harness.logind import Logind

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
import at_modem  # noqa: E402

EDL_FLASH = 0x2004
PORT_STATE = 0x2001
FASTBOOT = 0x100A
NORMAL, CONTROL = 1, 2
DOWNLOAD_MODE = "05c6:9008"
PAYLOAD = "ap:A1;md:M1"
ACCEPTED = (0, 12, "edl flashing")
WORK_SPACE = "quil_fw_pkg/FwPackage/Maincode"
INHIBITOR = ("shutdown:sleep", "quil-helper", "Flashing the WWAN module firmware", "block")
# qdl waits for the test before its one image, writing nothing meanwhile.
WAIT_FOR_GO = 'while [ ! -e "$t/go" ]; do sleep 0.05; done\n' \
              "printf '%s\\n' 'img0.bin flashed successfully'\n"


def go(sb):
    (sb.tools_dir / "go").touch()


def module_with_fastboot(sb, modem, first):
    """The module on modem's port, and the scripted fastboot with the shell lines first
    run before its own."""
    sb.link_dev("ttyUSB1", modem.slave)
    firmware.follow_module(sb, modem.record_file)
    firmware.script_fastboot(sb)
    script = (sb.tools_dir / "fastboot.sh").read_text()
    sb.set_tool("fastboot", status=1, script=first + script)


def held_fastboot(sb, modem):
    """The module on modem's port, and a fastboot whose first flash step announces
    itself ("flashing") and then waits for go()."""
    module_with_fastboot(sb, modem, (
        'if [ "$1" = flash ]; then touch "$t/flashing"; '
        'while [ ! -e "$t/go" ]; do sleep 0.05; done; fi\n'))


def wait_file(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path} not made within {timeout} s"
        time.sleep(0.02)


def ends(pid, timeout=10):
    """True once process pid has ended (its pidfd turns readable)."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], timeout)[0])
    finally:
        os.close(fd)


def start_dbus(sb, *args, env=None):
    sb.set_module(DOWNLOAD_MODE)
    client = sb.dbus_client()
    daemon = sb.start_dbus_helper(*(args or ("-d",)), env=env)
    wait_exported(client)
    return client, daemon


def edl_flash(client, payload=PAYLOAD, serviceid=1):
    mark = client.mark()
    result = client.send_mesg(serviceid, EDL_FLASH, 0, None, payload)
    assert result.reply == ((serviceid, EDL_FLASH), *ACCEPTED)
    return mark


def edl_end(client, mark, expected, timeout=15):
    client.wait_signal("edlStatus", timeout=timeout, start=mark, args=(expected,))
    assert client.signals_of("edlStatus", mark) == [("flashing...",), (expected,)]


# --- power ---------------------------------------------------------------------------


@pytest.mark.parametrize("ac, batteries, refusal", [
    (True, [5], None),
    (False, [20], "on battery at 20 %, connect AC power"),
    (False, [40], None),
    (False, [], None),
], ids=["ac-online", "battery-20", "battery-40", "no-battery"])
def test_power(sandbox, ac, batteries, refusal):
    make_edl_package(sandbox, program_xml(0))
    fake_qdl(sandbox, [])
    sandbox.set_power(ac=ac, batteries=batteries)
    client, _ = start_dbus(sandbox)
    if refusal is None:
        edl_end(client, edl_flash(client), "flash ok")
        return
    mark = client.mark()
    result = client.send_mesg(1, EDL_FLASH, 0, None, PAYLOAD)
    text = "edl flash refused: " + refusal
    assert result.reply == ((1, EDL_FLASH), 1, len(text), text)
    client.send_mesg(2, PORT_STATE, 0, 0, "")
    assert client.signals_of("edlStatus", mark) == []
    assert sandbox.tool_calls("qdl") == [] and sandbox.tool_calls("zenity") == []
    assert not (sandbox.opt_dir / WORK_SPACE).exists()


# --- stall limits --------------------------------------------------------------------


def test_silent_qdl_is_stopped_after_the_stall_limit(sandbox):
    make_edl_package(sandbox, program_xml(2))
    fake_qdl(sandbox, ["img0.bin flashed successfully"],
             tail='sleep 600 & echo $! > "$t/qdl.sleep"\nwait\n')
    client, _ = start_dbus(sandbox, "-d", "--flash-stall-timeout=2")
    log_mark = sandbox.log.mark()
    started = time.monotonic()
    mark = edl_flash(client)
    edl_end(client, mark, "flash fail", timeout=30)
    # 1 s before the dialog, 1 s after the image, 2 s of silence, 3 s for the result:
    # far from the default limit of 120 s.
    assert time.monotonic() - started < 30
    sandbox.log.wait_for(r"\[Error\]: \S+ qdl wrote nothing for 2 s, stopped!$", start=log_mark)
    assert ends(int(seen_by_qdl(sandbox, "pid")[0]), timeout=1)
    assert ends(int(seen_by_qdl(sandbox, "sleep")[0]), timeout=1)
    assert not (sandbox.opt_dir / WORK_SPACE).exists()
    assert not (sandbox.run_dir / "quil-helper" / "edl-flash").exists()
    # The busy state has ended: the next request is looked at again.
    result = client.send_mesg(2, EDL_FLASH, 0, None, "")
    assert result.reply == ((2, EDL_FLASH), 1, 29, "edl flash refused: no payload")


@pytest.mark.slow
def test_silent_fastboot_is_stopped_after_the_stall_limit(sandbox):
    steps = firmware.make_package(sandbox, modem="M1", op="P1")
    modem = at_modem.AtModem(sandbox.root)
    try:
        # The modem step and the reboot hang without a word, as when the device has gone.
        module_with_fastboot(sandbox, modem, (
            'if [ "$2" = modem ]; then echo $$ > "$t/fastboot.modem"; sleep 600; fi\n'
            'if [ "$1" = reboot ]; then echo $$ > "$t/fastboot.reboot"; exec sleep 600; fi\n'))
        sandbox.start_mbim_helper("-d", "--flash-stall-timeout=2")
        sandbox.log.wait_for(r"Enter to loop: get request and deal!", timeout=10)
        with firmware.QueueCollector(sandbox) as queue:
            log_mark = sandbox.log.mark()
            start = queue.mark()
            sandbox.queues.send(0, NORMAL, 1, FASTBOOT, payload=b"md:M1;op:P1")
            _, final = queue.wait_for(
                lambda m: m.mtype == CONTROL and m.cid == FASTBOOT
                and m.payload in (b"fastboot flash ok", b"fastboot flash fail"),
                timeout=30, start=start, what="final status")
            assert final.payload == b"fastboot flash fail"
            # The step failed, the later one still ran, the module was rebooted.
            assert sandbox.tool_calls("fastboot") == \
                [["flash", part, path] for part, path in steps] + [["reboot"]]
            for what in ("fastboot flash modem", "fastboot reboot"):
                sandbox.log.wait_for(rf"\[Error\]: \S+ {what} wrote nothing for 2 s, stopped!$",
                                     start=log_mark)
            for what in ("modem", "reboot"):
                assert ends(int((sandbox.tools_dir / f"fastboot.{what}").read_text()), 1)
            assert not (sandbox.run_dir / "quil-helper" / "fastboot-flash").exists()
            # The busy state has ended: the next request reaches the module.
            sandbox.queues.send(0, NORMAL, 2, FASTBOOT, payload=b"md:M1")
            got = modem.wait_received(firmware.REBOOT_COMMAND + b"\r\n\r\n"
                                      + firmware.REBOOT_COMMAND, timeout=5)
            assert got.count(firmware.REBOOT_COMMAND) == 2
    finally:
        modem.stop()


# --- a stop during a flash -----------------------------------------------------------


def test_stop_signal_during_an_edl_flash_waits_for_its_end(sandbox):
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, [], tail=WAIT_FOR_GO)
    client, daemon = start_dbus(sandbox)
    mark = edl_flash(client)
    wait_file(sandbox.tools_dir / "qdl.pid")
    log_mark = sandbox.log.mark()
    daemon.signal(signal.SIGTERM)
    sandbox.log.wait_for(r"a flash is under way: quil-helper-dbus stops once it has ended",
                         start=log_mark)
    # It still has its name, and answers every new call with the failure reply.
    assert client.send_mesg(2, PORT_STATE, 0, 0, "").reply == ((2, PORT_STATE), 1, 0, "")
    assert client.send_mesg(3, EDL_FLASH, 0, None, PAYLOAD).reply == \
        ((3, EDL_FLASH), 1, 11, PAYLOAD)
    assert daemon.alive() and sandbox.queues.exists(0)
    go(sandbox)
    edl_end(client, mark, "flash ok")
    assert client.signals_of("flashProgress", mark) == [("edl", 99)]
    assert daemon.wait(10) == 0
    assert not sandbox.queues.exists(0) and not sandbox.queues.exists(1)
    assert not (sandbox.opt_dir / WORK_SPACE).exists()
    sandbox.log.wait_for(r"exiting 'quil-helper-dbus'\.\.\.", start=log_mark)


def test_killed_during_an_edl_flash_the_next_daemon_waits_for_its_qdl(sandbox):
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, [], tail=WAIT_FOR_GO)
    client, daemon = start_dbus(sandbox)
    edl_flash(client)
    wait_file(sandbox.tools_dir / "qdl.pid")
    qdl = int(seen_by_qdl(sandbox, "pid")[0])
    record = sandbox.run_dir / "quil-helper" / "edl-flash"
    assert record.read_text().split()[:2] == ["edl", str(qdl)]
    daemon.signal(signal.SIGKILL)
    daemon.wait(5)
    work_space = sandbox.opt_dir / WORK_SPACE
    before = sorted((p.name, p.stat().st_mtime_ns) for p in work_space.iterdir())

    log_mark = sandbox.log.mark()
    daemon = sandbox.start_dbus_helper()
    wait_exported(client)
    sandbox.log.wait_for(rf"\[Warning\]: \S+ qdl \(pid {qdl}\) of an earlier daemon's edl flash "
                         r"still runs: edl flashes are refused until it has ended$",
                         start=log_mark)
    # Refused as busy, and the work space stays as the running qdl has it.
    result = client.send_mesg(2, EDL_FLASH, 0, None, PAYLOAD)
    assert result.reply == ((2, EDL_FLASH), 1, 11, PAYLOAD)
    assert sorted((p.name, p.stat().st_mtime_ns) for p in work_space.iterdir()) == before
    sandbox.log.sync()
    assert sandbox.log.count(r"Directory exists", start=log_mark) == 0

    go(sandbox)
    assert ends(qdl)
    sandbox.log.wait_for(rf"\[Info\]: \S+ qdl \(pid {qdl}\) of an earlier daemon's edl flash "
                         r"has ended: its record removed, edl flashes are taken again$",
                         start=log_mark, timeout=10)
    assert not record.exists()
    result = client.send_mesg(3, EDL_FLASH, 0, None, "")
    assert result.reply == ((3, EDL_FLASH), 1, 29, "edl flash refused: no payload")
    assert daemon.alive()


@pytest.mark.slow
def test_stop_signal_during_a_fastboot_flash_waits_for_its_end(sandbox):
    """The MBIM helper, holding logind's lock while it flashes: a stop signal lets the
    flash end and send its final status, with the lock given back, then it exits 0."""
    firmware.make_package(sandbox, modem="M1")
    modem = at_modem.AtModem(sandbox.root)
    try:
        held_fastboot(sandbox, modem)
        logind = Logind(sandbox)
        mbim = sandbox.start_mbim_helper()
        sandbox.log.wait_for(r"Enter to loop: get request and deal!", timeout=10)
        with firmware.QueueCollector(sandbox) as queue:
            start = queue.mark()
            sandbox.queues.send(0, NORMAL, 1, FASTBOOT, payload=b"md:M1")
            wait_file(sandbox.tools_dir / "flashing", timeout=15)
            assert logind.inhibitors() == [(*INHIBITOR, 1000, 123456)]
            log_mark = sandbox.log.mark()
            mbim.signal(signal.SIGTERM)
            sandbox.log.wait_for(r"a fastboot flash is under way: quil-helper-mbim stops once it "
                                 r"has ended", start=log_mark)
            # Requests meanwhile get the default answer.
            sandbox.queues.send(0, NORMAL, 2, 0x1006, payload=b"")
            _, answer = queue.wait_for(lambda m: m.mtype == NORMAL and m.serviceid == 2,
                                       timeout=5, start=start, what="answer")
            assert (answer.rtcode, answer.payload) == (1, b"ERROR")
            assert mbim.alive()
            go(sandbox)
            _, final = queue.wait_for(
                lambda m: m.mtype == CONTROL and m.cid == FASTBOOT
                and m.payload.startswith(b"fastboot flash "), timeout=20, start=start,
                what="final status")
            assert final.payload == b"fastboot flash ok"
            assert mbim.wait(10) == 0
            assert sandbox.tool_calls("fastboot")[-1] == ["reboot"]
            deadline = time.monotonic() + 5
            while logind.inhibitors() and time.monotonic() < deadline:
                time.sleep(0.05)
            assert logind.inhibitors() == []
    finally:
        modem.stop()


@pytest.mark.slow
def test_stop_of_the_dbus_helper_during_a_fastboot_flash_waits_for_its_final_status(sandbox):
    """The fastboot flash runs in the MBIM helper and reports on queue 1: a stop signal to
    the D-Bus helper keeps its name and queues until the final status has reached the
    clients, answering calls meanwhile with the failure reply, then it exits 0."""
    firmware.make_package(sandbox, modem="M1")
    modem = at_modem.AtModem(sandbox.root)
    try:
        held_fastboot(sandbox, modem)
        client = sandbox.dbus_client()
        mbim = sandbox.start_mbim_helper()
        sandbox.log.wait_for(r"Enter to loop: get request and deal!", timeout=10)
        dbus = sandbox.start_dbus_helper()
        wait_exported(client)
        mark = client.mark()
        result = client.send_mesg(1, FASTBOOT, 0, None, "md:M1", timeout=25)
        assert result.reply == ((1, FASTBOOT), 0, 17, "fastboot_flashing")
        wait_file(sandbox.tools_dir / "flashing", timeout=15)
        log_mark = sandbox.log.mark()
        dbus.signal(signal.SIGTERM)
        sandbox.log.wait_for(r"a flash is under way: quil-helper-dbus stops once it has ended",
                             start=log_mark)
        assert client.send_mesg(2, PORT_STATE, 0, 0, "").reply == ((2, PORT_STATE), 1, 0, "")
        assert dbus.alive() and sandbox.queues.exists(0) and sandbox.queues.exists(1)
        go(sandbox)
        client.wait_signal("fastbootStatus", timeout=20, start=mark, args=("fastboot flash ok",))
        assert dbus.wait(10) == 0
        assert not sandbox.queues.exists(0) and not sandbox.queues.exists(1)
        assert mbim.alive()
    finally:
        modem.stop()


# --- logind: the lock, the user at seat0 -----------------------------------------------


def test_logind_names_the_dialogs_user_and_holds_the_lock(sandbox):
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, [], tail=WAIT_FOR_GO)
    logind = Logind(sandbox)
    # A second user logged in later, on another seat, and made a newer file of the
    # name the desktop's has: the dialog stays with the user at seat0.
    sandbox.add_user("late", 4545, 4545, "/home/late")
    logind.add_session("c2", 4545, "late", seat="seat1")
    # An X11 session that tells its display and desktop, and no leader whose environment
    # names the X authority file: the user's own file under /run/user/4242 is taken.
    logind.add_session("c1", 4242, "quildesk", type="x11", display=":0",
                       desktop="ubuntu:GNOME")
    xauthority = sandbox.make_xauthority()
    time.sleep(0.01)
    sandbox.make_xauthority(name=".mutter-Xwaylandauth.evil", uid=4545, gid=4545)
    client, _ = start_dbus(sandbox, env={"LANG": "de_DE.UTF-8"})
    mark = edl_flash(client)
    wait_file(sandbox.tools_dir / "qdl.pid")
    assert logind.inhibitors() == [(*INHIBITOR, 1000, 123456)]
    go(sandbox)
    edl_end(client, mark, "flash ok")
    deadline = time.monotonic() + 5
    while logind.inhibitors() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert logind.inhibitors() == []

    assert sandbox.tool_identity("zenity") == (4242, 4343, [4343])
    env = sandbox.tool_env("zenity")
    for added_by_the_shell in ("PWD", "SHLVL", "_", "OLDPWD"):
        env.pop(added_by_the_shell, None)
    assert env == {"DISPLAY": ":0", "XDG_CURRENT_DESKTOP": "ubuntu:GNOME",
                   "XAUTHORITY": xauthority, "HOME": "/home/quildesk", "USER": "quildesk",
                   "LOGNAME": "quildesk", "PATH": "/usr/bin:/bin", "LANG": "de_DE.UTF-8"}


def test_nobody_at_seat0_no_dialog(sandbox):
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, ["img0.bin flashed successfully"])
    logind = Logind(sandbox)
    logind.add_seat("seat0")
    logind.add_session("c3", 4242, "quildesk", seat="seat1")
    sandbox.make_xauthority()
    client, _ = start_dbus(sandbox)
    log_mark = sandbox.log.mark()
    mark = edl_flash(client)
    edl_end(client, mark, "flash ok")
    assert client.signals_of("flashProgress", mark) == [("edl", 99)]
    assert sandbox.tool_calls("zenity") == []
    sandbox.log.sync()
    assert sandbox.log.count(r"\[Error\]: \S+ nobody at the laptop \(no active session on "
                             r"seat0\), no dialog!$", start=log_mark) == 1
