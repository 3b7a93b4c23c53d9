# SPDX-License-Identifier: GPL-2.0-or-later
"""The D-Bus helper's flash history and the firmware version it asks by itself.

    answer_firmware_question(sb)                 # play the MBIM helper's answer to AT+CGMR
    settle_firmware_question(sb, modem)          # the real MBIM helper answered it
    records(client, limit=0)                     # GetFlashHistory as a list of dicts
    read_file(sb)                                # the SQLite file's rows, read directly

When the module comes to work the D-Bus helper asks its firmware version (0x1002) as a
request of its own, first in its line: scenarios that play the MBIM helper on the
queues take it off queue 0 (and answer it) before they look for their own requests;
scenarios that count what the simulated modem received wait for its answer and let the
modem forget it.
"""

import sqlite3
import time

from gi.repository import Gio, GLib

NORMAL = 1
FIRMWARE_VERSION = 0x1002
VERSION = "KT300.1.2.3.4_20261201"
HISTORY_FILE = "history.db"
COLUMNS = ("id", "road", "groups", "package", "uid", "started_us", "ended_us", "outcome",
           "reason", "firmware_before", "firmware_after")


def answer_firmware_question(sb, version=VERSION, timeout=10):
    """Takes the D-Bus helper's own 0x1002 off queue 0 and answers it (rtcode 0 with
    version; None: no answer, the question times out)."""
    msg = sb.queues.receive(0, NORMAL, timeout=timeout)
    assert msg is not None, "the D-Bus helper asked no firmware version"
    assert (msg.serviceid, msg.cid, msg.payload) == (0, FIRMWARE_VERSION, b""), msg
    if version is not None:
        sb.queues.send(1, NORMAL, 0, FIRMWARE_VERSION, 0, version)
    return msg


# The D-Bus helper's line once the question of a module at work has its answer.
FIRMWARE_TOLD = r"module at work(?: with firmware .*|, its firmware version not told.*)$"


def settle_firmware_question(sb, modem=None, timeout=20):
    """Waits until the D-Bus helper's own AT+CGMR of a module found at work has its
    answer (or its failure); the simulated modem then forgets what it received of it,
    so that the scenario counts the bytes of its own requests."""
    sb.log.wait_for(FIRMWARE_TOLD, timeout=timeout)
    if modem is not None:
        modem.forget()


def records(connection, limit=0, timeout=10):
    """GetFlashHistory(limit) on a Gio.DBusConnection, each record a dict."""
    reply = connection.call_sync("com.quillon.helper", "/com/quillon/helper",
                                 "com.quillon.helper", "GetFlashHistory",
                                 GLib.Variant("(u)", (limit,)), GLib.VariantType("(aa{sv})"),
                                 Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
    return reply.unpack()[0]


def read_file(sb):
    """Every row of the sandbox's history file, oldest first, as dicts."""
    path = sb.workdir / HISTORY_FILE
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
    try:
        rows = db.execute("SELECT " + ", ".join(COLUMNS) + " FROM flashes ORDER BY id").fetchall()
    finally:
        db.close()
    return [dict(zip(COLUMNS, row)) for row in rows]


def wait_record(connection, predicate, timeout=20):
    """The newest record once it fulfils predicate; AssertionError with the records on
    timeout."""
    deadline = time.monotonic() + timeout
    while True:
        got = records(connection, 1)
        if got and predicate(got[0]):
            return got[0]
        if time.monotonic() > deadline:
            raise AssertionError(f"no such record: {got}")
        time.sleep(0.1)
