# SPDX-License-Identifier: GPL-2.0-or-later
"""What a desktop session of the sandbox's desktop user holds, for the progress
dialog: a session leader with an environment of its own (as the display manager leaves
it), and the environment of the user's systemd manager (where a Wayland desktop puts
Xwayland's DISPLAY and XAUTHORITY), as `systemctl --user show-environment` prints it.

    pid = leader(sb, {"DISPLAY": ":0", "XAUTHORITY": path})   # a process of the user's
    user_manager(sb, ["DISPLAY=:0", "XAUTHORITY=..."])        # the fake systemctl

The leader runs as the desktop user (4242:4343) inside the sandbox until the sandbox
ends.
"""

import os
import shlex
import time

from .sandbox import DESKTOP_GID, DESKTOP_UID



def as_user(uid, gid):
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


def wait_for(predicate, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what} not there within {timeout} s"
        time.sleep(0.02)


def user_run_dir(sb, uid=DESKTOP_UID, gid=DESKTOP_GID):
    """The user's /run/user/<uid> as the host sees it (made, 0700, the user's)."""
    path = sb.run_user_dir / str(uid)
    path.mkdir(exist_ok=True)
    os.chown(path, uid, gid)
    path.chmod(0o700)
    return path


def leader(sb, environment, uid=DESKTOP_UID, gid=DESKTOP_GID, name="session-leader"):
    """A process of uid with exactly `environment`; its pid."""
    pid_file = sb.tools_dir / f"{name}.pid"
    pid_file.unlink(missing_ok=True)
    assignments = " ".join(shlex.quote(f"{k}={v}") for k, v in environment.items())
    script = f'echo $$ > {shlex.quote(str(pid_file))}; exec env -i {assignments} /bin/sleep 600'
    sb.spawn(as_user(uid, gid) + ["sh", "-c", script], name=name)
    wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), name)
    return int(pid_file.read_text())


def user_manager(sb, environment):
    """The user's systemd manager holds `environment` ("NAME=value" entries): what
    `systemctl --user show-environment` (a recording fake) prints."""
    sb.set_tool("systemctl", stdout="".join(entry + "\n" for entry in environment), status=0)
