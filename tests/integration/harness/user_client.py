# SPDX-License-Identifier: GPL-2.0-or-later
"""A client of com.quillon.helper running as another local user (nobody by default):
polkit and the daemon's fair line tell callers apart by their uid, and uid 0 is
always allowed, so the scenarios about who may do what call as someone else.

UserClient(sb, uid=65534, connections=1) starts an agent inside the sandbox as that
user (setpriv; its code is handed over on the command line, so that the user needs no
access to this file), with that many bus connections. From the test:
  .names                          the connections' unique bus names
  .send_mesg(serviceid, cid, ...) one call, waited for: SendMesgResult, or UserCallError
                                  (.name, .message) for a D-Bus error
  .call(...)                      the same in the background: .result(timeout) waits
  .flood(cid, count, ...)         count calls on every connection at once, not waited for;
                                  .tally() counts their answers so far
  .sync(conn=0)                   returns once every call made so far on that connection
                                  has reached the helper's main loop
  .kill()                         ends the agent: its connections leave the bus
"""

import itertools
import json
import os
import select
import signal
import subprocess
import threading
import time

from .dbus_client import SendMesgResult

NOBODY = 65534

# The agent: JSON lines in, JSON lines out.
_AGENT = r'''
import json, os, sys, time
from gi.repository import Gio, GLib
address, count = sys.argv[1], int(sys.argv[2])
conns = [Gio.DBusConnection.new_for_address_sync(
    address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None) for _ in range(count)]
tally = {}
def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
def request(args):
    return GLib.Variant("(((ii)iis))", (((args[0], args[1]), args[2], args[3], args[4]),))
def call(conn, args, interactive, timeout, done, params=None):
    flags = Gio.DBusCallFlags.ALLOW_INTERACTIVE_AUTHORIZATION if interactive else 0
    started = time.monotonic()
    def finished(c, res, _):
        try:
            (reply,) = c.call_finish(res).unpack()
            done({"reply": [list(reply[0]), reply[1], reply[2], reply[3]],
                  "elapsed": time.monotonic() - started})
        except GLib.Error as err:
            done({"error": Gio.DBusError.get_remote_error(err) or str(err.domain),
                  "message": err.message, "elapsed": time.monotonic() - started})
    conn.call("com.quillon.helper", "/com/quillon/helper", "com.quillon.helper", "sendMesg",
              params or request(args), None, flags, int(timeout * 1000), None, finished, None)
def counted(result):
    key = "error " + result["error"] if "error" in result else "rtcode %d" % result["reply"][1]
    tally[key] = tally.get(key, 0) + 1
def sync_done(conn, res):
    try:
        conn.call_finish(res)
    except GLib.Error:
        pass  # an unknown method is answer enough
pending = b""
def on_input(_fd, _cond):
    global pending
    chunk = os.read(0, 1 << 20)
    if not chunk:
        loop.quit()
        return False
    pending += chunk
    *lines, pending = pending.split(b"\n")
    for line in lines:
        run(json.loads(line))
    return True
def run(cmd):
    if cmd["op"] == "call":
        call(conns[cmd["conn"]], cmd["args"], cmd["interactive"], cmd["timeout"],
             lambda r, k=cmd["id"]: out(dict(r, id=k)))
    elif cmd["op"] == "flood":
        params = request(cmd["args"])  # one request, however large, sent count times
        for conn in conns:
            for _ in range(cmd["count"]):
                call(conn, cmd["args"], False, cmd["timeout"], counted, params)
        out({"id": cmd["id"], "flooded": True})
    elif cmd["op"] == "sync":
        # The helper dispatches a connection's calls in order on its main loop: once a
        # later call there is answered, every earlier one has reached the daemon.
        conns[cmd["conn"]].call("com.quillon.helper", "/com/quillon/helper",
                                "com.quillon.helper", "getVersion", None, None, 0, 10000, None,
                                lambda c, res, _, k=cmd["id"]: (sync_done(c, res), out({"id": k})),
                                None)
    elif cmd["op"] == "tally":
        out({"id": cmd["id"], "tally": tally})
loop = GLib.MainLoop()
GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, 0, GLib.IO_IN | GLib.IO_HUP, on_input)
out({"ready": [c.get_unique_name() for c in conns]})
loop.run()
'''


class UserCallError(Exception):
    """A D-Bus error answered to a UserClient's call."""

    def __init__(self, name, message, elapsed):
        super().__init__(f"{name}: {message}")
        self.name, self.message, self.elapsed = name, message, elapsed


class _Pending:
    def __init__(self, client, key):
        self._client, self._key = client, key

    def result(self, timeout=20):
        got = self._client._wait(self._key, timeout)
        if "error" in got:
            raise UserCallError(got["error"], got["message"], got["elapsed"])
        (serviceid, cid), rtcode, length, payload = got["reply"]
        return SendMesgResult(((serviceid, cid), rtcode, length, payload), got["elapsed"])


class UserClient:
    def __init__(self, sb, uid=NOBODY, connections=1):
        if sb.bus_address is None:
            raise AssertionError("start the bus first")
        self.uid = uid
        self._ids = itertools.count(1)
        self._answers = {}
        self._cond = threading.Condition()
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                "/usr/bin/python3", "-c", _AGENT, sb.bus_address, str(connections)]
        self.proc = subprocess.Popen(
            sb.nsenter_prefix() + argv, env=sb.env({"HOME": "/"}), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=open(sb.root / f"user-client-{uid}.out", "ab"),
            text=True, bufsize=1, start_new_session=True)
        sb._procs.append(self.proc)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            raise AssertionError(f"user client (uid {uid}) did not start: "
                                 + (sb.root / f"user-client-{uid}.out").read_text(
                                     errors="replace"))
        self.names = json.loads(line)["ready"]
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            got = json.loads(line)
            with self._cond:
                self._answers[got["id"]] = got
                self._cond.notify_all()

    def _send(self, **cmd):
        key = next(self._ids)
        self.proc.stdin.write(json.dumps(dict(cmd, id=key)) + "\n")
        self.proc.stdin.flush()
        return key

    def _wait(self, key, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while key not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no answer to call {key} within {timeout} s")
                self._cond.wait(left)
            return self._answers.pop(key)

    def call(self, serviceid, cid, rtcode=0, len=None, payload="", conn=0, interactive=False,
             timeout=15):
        if len is None:
            len = payload.encode().__len__()
        key = self._send(op="call", conn=conn, args=[serviceid, cid, rtcode, len, payload],
                         interactive=interactive, timeout=timeout)
        return _Pending(self, key)

    def send_mesg(self, *args, wait=20, **kw):
        return self.call(*args, **kw).result(wait)

    def flood(self, cid, count, serviceid=1, payload="", len=None, timeout=120):
        """count calls of cid on every connection, all at once."""
        if len is None:
            len = payload.encode().__len__()
        self._wait(self._send(op="flood", count=count, timeout=timeout,
                              args=[serviceid, cid, 0, len, payload]), 30)

    def sync(self, conn=0, timeout=15):
        """Every call made so far on connection conn has reached the helper."""
        self._wait(self._send(op="sync", conn=conn), timeout)

    def tally(self):
        """{"rtcode N" | "error NAME": count} of the flood's answers so far."""
        return self._wait(self._send(op="tally"), 10)["tally"]

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=5)
