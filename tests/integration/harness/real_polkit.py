# SPDX-License-Identifier: GPL-2.0-or-later
"""The real polkitd (Debian's package polkitd) on a sandbox's private system bus, where
its own behaviour is what a scenario is about: its rules, its answer for uid 0 and for
other users, its absence, a polkitd that hangs.

RealPolkit(sb, rules={"50-test.rules": "polkit.addRule(...)"}, groups={"name": [users]})
lays the project's actions file (data/com.quillon.helper.policy) over
/usr/share/polkit-1/actions and the given rules over /etc/polkit-1/rules.d inside the
sandbox only (no rules of the host), adds the given groups to the sandbox's /etc/group,
starts /usr/lib/polkit-1/polkitd and returns once it owns org.freedesktop.PolicyKit1.
Start the bus with polkit=None first. Nobody is in a login session inside the
sandbox: the actions' allow_any defaults apply, and no authentication agent answers.
  .stop()    SIGKILL, returns once the name has left the bus
  .hang()    SIGSTOP (it keeps its name and answers nothing); .resume() SIGCONT
"""

import os
import shutil
import signal
import subprocess
import time

from gi.repository import Gio, GLib

POLKITD = "/usr/lib/polkit-1/polkitd"
NAME = "org.freedesktop.PolicyKit1"


class RealPolkit:
    def __init__(self, sb, rules=None, groups=None, timeout=10.0):
        if sb.bus_address is None:
            raise AssertionError("start the bus first (polkit=None)")
        self.sb = sb
        base = sb.root / "polkit-1"
        share, etc = base / "share", base / "etc"
        for d in (share / "actions", share / "rules.d", etc / "rules.d"):
            d.mkdir(parents=True, exist_ok=True)
        shutil.copy(sb.repo / "data" / "com.quillon.helper.policy", share / "actions")
        for name, text in (rules or {}).items():
            (etc / "rules.d" / name).write_text(text)
        mounts = [(share, "/usr/share/polkit-1"), (etc, "/etc/polkit-1")]
        if groups:
            group = base / "group"
            text = open("/etc/group").read()
            gid = 60000
            for name, members in groups.items():
                text += f"{name}:x:{gid}:{','.join(members)}\n"
                gid += 1
            group.write_text(text)
            mounts.append((group, "/etc/group"))
        for source, target in mounts:
            subprocess.run(sb.nsenter_prefix(ipc=False, net=False)
                           + ["mount", "--bind", str(source), target], check=True)
        self.proc = sb.spawn([POLKITD], name="polkitd")
        self._connection = Gio.DBusConnection.new_for_address_sync(
            sb.bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self._wait_owned(True, timeout)

    def _owned(self):
        result = self._connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", GLib.Variant("(s)", (NAME,)), None, Gio.DBusCallFlags.NONE, 5000,
            None)
        return bool(result.unpack()[0])

    def _wait_owned(self, owned, timeout):
        deadline = time.monotonic() + timeout
        while self._owned() != owned:
            if self.proc.poll() is not None and owned:
                raise AssertionError("polkitd ended: "
                                     + (self.sb.root / "polkitd.out").read_text(errors="replace"))
            if time.monotonic() > deadline:
                raise AssertionError(f"{NAME} {'not ' if owned else ''}owned after {timeout} s")
            time.sleep(0.02)

    def hang(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self, timeout=5.0):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=timeout)
        self._wait_owned(False, timeout)
