# SPDX-License-Identifier: GPL-2.0-or-later
"""The progress dialog for the person at the laptop, whatever the desktop: logind (the
python-dbusmock stand-in) names the active session on seat0 with its type, display,
desktop and leader; the session's own environment (the leader's, or the user's systemd
manager's) tells DISPLAY, XAUTHORITY and XDG_CURRENT_DESKTOP. The dialog (the
recording zenity) gets an environment made for it, exactly; a session without an X
display, or one that names an X authority file that is not the user's, gets none, with
one line, and the flash goes on.

The EDL road runs in the D-Bus helper alone (fake qdl, one image)."""

import os

import pytest

from harness.desktop_session import leader, user_manager, user_run_dir
from harness.firmware import fake_qdl, make_edl_package, program_xml
from harness.logind import Logind
from test_flash_guard import edl_end, edl_flash, start_dbus

UID, GID, USER, HOME = 4242, 4343, "quildesk", "/home/quildesk"
RUN = f"/run/user/{UID}"


def made_env(display, desktop, xauthority):
    env = {"DISPLAY": display, "XAUTHORITY": xauthority, "HOME": HOME, "USER": USER,
           "LOGNAME": USER, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    if desktop is not None:
        env["XDG_CURRENT_DESKTOP"] = desktop
    return env


# (session: type, display, desktop; the leader's environment; the user manager's
# environment or None; the X authority files to make (name: owner uid); the dialog's
# environment)
SESSIONS = [
    pytest.param(
        ("x11", ":0", "KDE"),
        # SDDM leaves the session's authority file in the user's runtime directory and
        # names it in the session's environment; what else is there stays out.
        {"DISPLAY": ":0", "XAUTHORITY": f"{RUN}/xauth_AbCdEf", "XDG_CURRENT_DESKTOP": "KDE",
         "LD_PRELOAD": "/tmp/evil.so", "PATH": "/tmp/evil"},
        None, {"xauth_AbCdEf": UID},
        made_env(":0", "KDE", f"{RUN}/xauth_AbCdEf"), id="x11-kde-sddm"),
    pytest.param(
        ("wayland", "", "gnome"),
        # GNOME on Wayland: the leader knows no X display; Xwayland's are in the user
        # manager's environment.
        {"WAYLAND_DISPLAY": "wayland-0", "XDG_CURRENT_DESKTOP": "GNOME"},
        ["WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0",
         f"XAUTHORITY={RUN}/.mutter-Xwaylandauth.Q1W2E3", "XDG_CURRENT_DESKTOP=GNOME"],
        {".mutter-Xwaylandauth.Q1W2E3": UID},
        made_env(":0", "GNOME", f"{RUN}/.mutter-Xwaylandauth.Q1W2E3"), id="wayland-gnome"),
    pytest.param(
        # A second X server (LightDM on :1); the desktop's name from logind.
        ("x11", ":1", "xfce"), {"XAUTHORITY": f"{RUN}/lightdm-xauthority"}, None,
        {"lightdm-xauthority": UID},
        made_env(":1", "xfce", f"{RUN}/lightdm-xauthority"), id="x11-display-1"),
]


def make_files(sb, files):
    user_run_dir(sb)
    for name, owner in files.items():
        path = sb.run_user_dir / str(UID) / name
        path.write_bytes(b"\x01\x00cookie")
        os.chown(path, owner, owner if owner != UID else GID)
        path.chmod(0o600)


def session(sb, kind, display, desktop, leader_env, manager_env):
    logind = Logind(sb)
    pid = leader(sb, leader_env)
    if manager_env is not None:
        user_manager(sb, manager_env)
    logind.add_session("c1", UID, USER, type=kind, display=display, desktop=desktop,
                       leader=pid)
    return logind


def flash(sb):
    client, _ = start_dbus(sb, env={"LANG": "C.UTF-8"})
    edl_end(client, edl_flash(client), "flash ok")
    return client


def dialog_env(sb):
    env = sb.tool_env("zenity")
    for added_by_the_shell in ("PWD", "SHLVL", "_", "OLDPWD"):
        env.pop(added_by_the_shell, None)
    return env


@pytest.mark.parametrize("kind_display_desktop, leader_env, manager_env, files, expected",
                         SESSIONS)
def test_dialog_on_the_sessions_display(sandbox, kind_display_desktop, leader_env,
                                        manager_env, files, expected):
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, ["img0.bin flashed successfully"])
    make_files(sandbox, files)
    session(sandbox, *kind_display_desktop, leader_env, manager_env)
    flash(sandbox)
    assert sandbox.tool_identity("zenity") == (UID, GID, [GID])
    assert dialog_env(sandbox) == expected
    # The user manager is asked only when the session's own environment leaves out
    # what logind does not tell.
    asked = [["--user", "show-environment"]] if manager_env is not None else []
    assert sandbox.tool_calls("systemctl") == asked


# (session, the leader's environment, files, the one line)
REFUSED = [
    pytest.param(("tty", "", ""), {"DISPLAY": ":0", "XAUTHORITY": f"{RUN}/xauth"},
                 {"xauth": UID},
                 r'the active session on seat0 is of type "tty", no display: no dialog!',
                 id="tty-session"),
    pytest.param(("wayland", "", "gnome"), {"WAYLAND_DISPLAY": "wayland-0"},
                 {".mutter-Xwaylandauth.Q1W2E3": UID},
                 r"the wayland session on seat0 tells no X display, no dialog!",
                 id="no-x-display"),
    pytest.param(("x11", ":0", "KDE"), {"XAUTHORITY": f"{RUN}/xauth_link"},
                 {"xauth": UID, "xauth_link": "link"},
                 rf"X authority file {RUN}/xauth_link of the session refused \(a symbolic "
                 r"link\), no dialog!", id="symbolic-link"),
    pytest.param(("x11", ":0", "KDE"), {"XAUTHORITY": f"{RUN}/xauth_other"},
                 {"xauth_other": 4545},
                 rf"X authority file {RUN}/xauth_other of the session refused \(it belongs "
                 r"to uid 4545\), no dialog!", id="someone-elses-file"),
    pytest.param(("x11", ":0", "KDE"), {"XAUTHORITY": "/run/user/4545/xauth"},
                 {}, rf"X authority file /run/user/4545/xauth of the session refused \(",
                 id="missing-file"),
]


@pytest.mark.parametrize("kind_display_desktop, leader_env, files, line", REFUSED)
def test_no_dialog_without_a_display_of_the_users(sandbox, kind_display_desktop, leader_env,
                                                  files, line):
    make_edl_package(sandbox, program_xml(1))
    fake_qdl(sandbox, ["img0.bin flashed successfully"])
    links = {name for name, owner in files.items() if owner == "link"}
    make_files(sandbox, {n: o for n, o in files.items() if n not in links})
    for name in links:
        (sandbox.run_user_dir / str(UID) / name).symlink_to(f"{RUN}/xauth")
    session(sandbox, *kind_display_desktop, leader_env, None)
    log_mark = sandbox.log.mark()
    client = flash(sandbox)
    assert client.signals_of("flashProgress") == [("edl", 99)]
    assert sandbox.tool_calls("zenity") == []
    sandbox.log.sync()
    assert sandbox.log.count(r"\[Error\]: \S+ " + line, start=log_mark) == 1
