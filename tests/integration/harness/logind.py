# SPDX-License-Identifier: GPL-2.0-or-later
"""A logind stand-in on a sandbox's private bus: python-dbusmock's logind template
(package python3-dbusmock), for what only logind answers and systemd-logind cannot run
here: who sits at seat0 and the inhibitor locks.

    logind = Logind(sb)                         # the bus must be open (policy="open")
    logind.add_session("c2", 4545, "late")      # each added session becomes seat0's active one
    logind.add_session("c1", 4242, "quildesk")
    logind.add_session("c3", 4242, "quildesk", type="x11", display=":1", desktop="KDE",
                       leader=pid)              # what logind tells of the session
    logind.inhibitors()                         # [(what, who, why, mode, uid, pid)]

The template's Inhibit hands out a pipe's end and drops the lock when the holder closes
it, as logind does.
"""

import time

from gi.repository import Gio, GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
MOCK = "org.freedesktop.DBus.Mock"
SESSION = "org.freedesktop.login1.Session"


class Logind:
    def __init__(self, sb, timeout=10.0):
        if sb.bus_address is None:
            sb.start_bus(policy="open")
        self.sb = sb
        self.proc = sb.spawn(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                              "logind"],
                             env={"DBUS_SYSTEM_BUS_ADDRESS": sb.bus_address}, name="logind")
        self._connection = Gio.DBusConnection.new_for_address_sync(
            sb.bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        deadline = time.monotonic() + timeout
        while not self._owned():
            if self.proc.poll() is not None:
                raise AssertionError("dbusmock's logind ended: " + (
                    sb.root / "logind.out").read_text(errors="replace"))
            if time.monotonic() > deadline:
                raise AssertionError(f"{NAME} not owned after {timeout} s")
            time.sleep(0.02)

    def _owned(self):
        reply = self._connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", GLib.Variant("(s)", (NAME,)), None, Gio.DBusCallFlags.NONE, 5000,
            None)
        return bool(reply.unpack()[0])

    def _call(self, interface, method, args=None, signature=None):
        parameters = GLib.Variant(signature, args) if signature else None
        reply = self._connection.call_sync(NAME, PATH, interface, method, parameters, None,
                                           Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()

    def add_session(self, session_id, uid, user, seat="seat0", active=True, type=None,
                    display=None, desktop=None, leader=None):
        """A session of uid on seat, which becomes the seat's active one. The template's
        session is of type "test", with the display of $DISPLAY and pid 1 for leader;
        type, display, desktop and leader (a pid) replace what is given."""
        path = self._call(MOCK, "AddSession", (session_id, seat, uid, user, active),
                          "(ssusb)")[0]
        changed = {}
        if type is not None:
            changed["Type"] = GLib.Variant("s", type)
        if display is not None:
            changed["Display"] = GLib.Variant("s", display)
        if leader is not None:
            changed["Leader"] = GLib.Variant("u", leader)
        if changed:
            self._call_at(path, MOCK, "UpdateProperties", (SESSION, changed), "(sa{sv})")
        if desktop is not None:
            self._call_at(path, MOCK, "AddProperty", (SESSION, "Desktop",
                                                      GLib.Variant("s", desktop)), "(ssv)")
        return path

    def _call_at(self, path, interface, method, args, signature):
        self._connection.call_sync(NAME, path, interface, method, GLib.Variant(signature, args),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)

    def add_seat(self, seat):
        """A seat without a session."""
        return self._call(MOCK, "AddSeat", (seat,), "(s)")[0]

    def inhibitors(self):
        return self._call(MANAGER, "ListInhibitors")[0]

    def close(self):
        self._connection.close_sync(None)
