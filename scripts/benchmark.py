#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Request road benchmark.

Runs both daemons in a private sandbox (its own IPC and network namespaces and system
bus, with the harness's allow-all polkit stand-in, so that every sendMesg goes through
the authorization as users get it), the module fitted and the simulated modem on its AT
port, and prints figures (it never judges them):

  (a) one client, the kinds of call interleaved (one of each in turn, N rounds), as
      root and as nobody (root is allowed without polkit; nobody's calls go through
      the authorization, a plain yes reused per caller for a few seconds), medians of:
      - sendMesg forwarded with a cid the MBIM helper has no row for (its default
        "ERROR", no modem involved): the relay itself;
      - getVersion, answered with UnknownMethod from the same main loop (the floor of
        any method call there);
      - org.freedesktop.DBus.Peer.Ping on com.quillon.helper;
      - sendMesg 0x1002 (AT+CGMR), answered at once by the simulated modem, and 0x2001
        (port state, served in the D-Bus helper), fewer rounds;
      and the ratios to getVersion (of 0x1002: to the forwarded call);
  (b) 16 clients at once: one waits on an AT command the modem never answers (the
      MBIM helper gives up after 5 s), 8 ask 0x2001 and 7 forward the unknown cid in a
      loop for a few seconds: median and 99th percentile of each kind;
  (c) throughput of forwarded calls (unknown cid) with 1, 4, 16 and 64 clients;
  (d) what the tool of a probe costs (find, without a shell) and the daemons' VmRSS;
  (e) in a sandbox of its own, the lock-out: nobody keeps 5 connections x 110 queries
      waiting on a modem that answers in 0.5 s; root's wait for one such query
      meanwhile and once nobody has left the bus, and the commands that reached the
      modem after nobody left;
  (f) in a sandbox of its own, memory: nobody sends 500 calls with len 0 and a 1 MiB
      payload (a query the modem answers in 0.5 s); the D-Bus helper's VmRSS before,
      its VmHWM and VmRSS with them, and its VmRSS 5 s after nobody left;
  (g) 16 clients with AT requests at once for a few seconds (four commands, each
      client its own service id and command): AT calls per second, median and 99th
      percentile, and the replies that were not the call's own (another call's
      service id, cid or answer text);
  (h) in a sandbox of its own (alone with --hardware), the module's search and probes:
      a udev add event of the module to the moduleState change it brings (the 2 s
      pause before cellularState is not in it; the module taken away with a remove
      event between two rounds), and the medians of 0x2001 (port state) and 0x1008
      (the module's USB id, behind an "AT" answered at once). The module is in the
      sandbox's /sys and, for a build whose daemons still ask lsusb, lspci and
      dmidecode, in recording fakes of them as well, so that one run compares builds.
  (i) in a sandbox of its own, the flash history (the D-Bus helper alone, the module
      in download mode, a fake qdl): the writes of a refused and of a failed EDL flash
      (their count and time, from the daemon's Debug lines), 500 refused flashes, the
      time of GetFlashHistory(500), and the D-Bus helper's VmRSS idle at start (SQLite
      linked, the history opened) and idle after those calls.

Clients run in worker processes (at most 4), each driving its connections with
asynchronous calls, so that they really run at the same time.

    sudo /usr/bin/python3 scripts/benchmark.py [--calls N] [--build DIR] [--hardware]
"""

import argparse
import json
import os
import pathlib
import select
import statistics
import subprocess
import sys
import time

# A worker of another user runs this source from the command line: no file of the
# repository need be readable for it.
SOURCE = pathlib.Path(__file__).resolve() if "__file__" in globals() else None
REPO = SOURCE.parents[1] if SOURCE else None
if REPO:
    sys.path.insert(0, str(REPO / "tests" / "integration"))
    sys.path.insert(0, str(REPO / "tests" / "sim"))

from gi.repository import Gio, GLib  # noqa: E402

NAME, PATH, IFACE = "com.quillon.helper", "/com/quillon/helper", "com.quillon.helper"
UNKNOWN_CID = 0x7777
SILENT_CID, SILENT_COMMAND = 0x1001, "AT+GTSAPFWVER?"
# The query the lock-out and memory runs use: the modem answers it after SLOW_ANSWER_S.
SLOW_CID, SLOW_COMMAND, SLOW_ANSWER_S = 0x1003, "AT+GTCUSTPACKVER?", 0.5
WARM_UP = 20
MAX_WORKERS = 4
NOBODY = 65534

# What a client asks: interface, method, arguments, whether a D-Bus error is the answer.
OPS = {
    "forward": (IFACE, "sendMesg", ("(((ii)iis))", (((1, UNKNOWN_CID), 0, 4, "ping"),)), False),
    "at": (IFACE, "sendMesg", ("(((ii)iis))", (((1, 0x1002), 0, 0, ""),)), False),
    "port": (IFACE, "sendMesg", ("(((ii)iis))", (((1, 0x2001), 0, 0, ""),)), False),
    "silent": (IFACE, "sendMesg", ("(((ii)iis))", (((1, SILENT_CID), 0, 0, ""),)), False),
    "getVersion": (IFACE, "getVersion", ("(s)", ("1.0.8",)), True),
    "ping": ("org.freedesktop.DBus.Peer", "Ping", None, False),
}
# (g): AT queries whose answers the simulated modem knows, asked with service ids 1..5
# (the AT handlers refuse higher ones): "at:CID:SERVICEID" ops, each reply checked.
# (0x1001 is the never answered command of (b).)
AT_ANSWERS = {0x1002: "KT300.1.2.3.4_20261201", 0x1006: "861234560123456",
              0x1004: "E2.1.0", 0x4002: "1"}


def at_op(n):
    """The op of client n of (g)."""
    cids = list(AT_ANSWERS)
    return f"at:{cids[n % len(cids)]}:{1 + n % 5}"


def op_spec(op):
    """(interface, method, (type, value) or None, error expected) of an op."""
    if op.startswith("at:"):
        _, cid, serviceid = op.split(":")
        return (IFACE, "sendMesg", ("(((ii)iis))", (((int(serviceid), int(cid)), 0, 0, ""),)),
                False)
    return OPS[op]


def own_reply(op, reply):
    """False when an "at:" op's reply is another call's (service id, cid, answer)."""
    if not op.startswith("at:"):
        return True
    _, cid, serviceid = op.split(":")
    (sid, c), rtcode, _, text = reply.unpack()[0]
    return (sid, c, rtcode, text) == (int(serviceid), int(cid), 0, AT_ANSWERS[int(cid)])

# Runs inside the sandbox: times the tool of a probe (find, as for the dialog's X
# authority file), started without a shell as the daemon starts it; prints its median in
# milliseconds.
TOOL_TIMER = r"""
import statistics, subprocess, sys, time
calls = int(sys.argv[1])
def cost(argv):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)
print(cost(["find", "/dev", "-name", "ttyUSB1*"]))
"""


def params_of(op):
    _, _, args, _ = op_spec(op)
    return GLib.Variant(*args) if args else None


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def call_sync(conn, op, timeout_ms=30000):
    iface, method, _, error_expected = op_spec(op)
    try:
        conn.call_sync(NAME, PATH, iface, method, params_of(op), None, Gio.DBusCallFlags.NONE,
                       timeout_ms, None)
    except GLib.Error:
        if not error_expected:
            raise


# --- worker processes ------------------------------------------------------------------

def worker(spec):
    """Connects spec["ops"] clients (one op each), warms them up, prints READY, waits
    for a line on stdin, then calls in a loop for spec["seconds"] and prints a JSON
    object: {"latencies": {op: [seconds...]}, "done": calls completed in time}."""
    conns = [connect(spec["address"]) for _ in spec["ops"]]
    for conn, op in zip(conns, spec["ops"]):
        if op != "silent":
            for _ in range(spec.get("warm_up", 3)):
                call_sync(conn, op)
    print("READY", flush=True)
    sys.stdin.readline()
    loop = GLib.MainLoop()
    latencies = {op: [] for op in set(spec["ops"])}
    state = {"outstanding": 0, "done": 0, "errors": 0, "foreign": 0}
    deadline = time.perf_counter() + spec["seconds"]

    def issue(conn, op):
        iface, method, _, _ = op_spec(op)
        state["outstanding"] += 1
        conn.call(NAME, PATH, iface, method, params_of(op), None, Gio.DBusCallFlags.NONE,
                  30000, None, finished, (op, time.perf_counter()))

    def finished(conn, result, data):
        op, started = data
        try:
            reply = conn.call_finish(result)
            if not own_reply(op, reply):
                state["foreign"] += 1
        except GLib.Error:
            if not op_spec(op)[3]:
                state["errors"] += 1
        now = time.perf_counter()
        state["outstanding"] -= 1
        latencies[op].append(now - started)
        if now <= deadline:
            state["done"] += 1
            if not spec.get("once"):
                issue(conn, op)
        if state["outstanding"] == 0:
            loop.quit()

    for conn, op in zip(conns, spec["ops"]):
        issue(conn, op)
    loop.run()
    print(json.dumps({"latencies": latencies, "done": state["done"],
                      "errors": state["errors"], "foreign": state["foreign"]}), flush=True)


class Workers:
    """Client connections spread over at most MAX_WORKERS processes; start() returns
    once every connection is made and warmed up, go() starts them all at once."""

    def __init__(self, address, ops, seconds, warm_up=3, once=False):
        self.procs = []
        n = min(len(ops), MAX_WORKERS)
        for i in range(n):
            spec = {"address": address, "ops": ops[i::n], "seconds": seconds,
                    "warm_up": warm_up, "once": once}
            self.procs.append(subprocess.Popen(
                [sys.executable, __file__, "--worker", json.dumps(spec)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        for proc in self.procs:
            ready, _, _ = select.select([proc.stdout], [], [], 60)
            line = proc.stdout.readline() if ready else ""
            if line.strip() != "READY":
                raise RuntimeError(f"benchmark worker did not start: {line!r}")

    def go(self):
        for proc in self.procs:
            proc.stdin.write("go\n")
            proc.stdin.flush()

    def results(self):
        merged = {"latencies": {}, "done": 0, "errors": 0, "foreign": 0}
        for proc in self.procs:
            out, _ = proc.communicate(timeout=120)
            got = json.loads(out.strip().splitlines()[-1])
            for op, values in got["latencies"].items():
                merged["latencies"].setdefault(op, []).extend(values)
            merged["done"] += got["done"]
            merged["errors"] += got["errors"]
            merged["foreign"] += got["foreign"]
        return merged


# --- measurements ----------------------------------------------------------------------

def interleaved_ms(conn, ops, rounds, warm_up=WARM_UP):
    """Medians in ms of each op, called one of each in turn for `rounds` rounds, so that
    the load of a shared machine weighs on all of them alike."""
    for _ in range(warm_up):
        for op in ops:
            call_sync(conn, op)
    times = {op: [] for op in ops}
    for _ in range(rounds):
        for op in ops:
            start = time.perf_counter()
            call_sync(conn, op)
            times[op].append(time.perf_counter() - start)
    return {op: statistics.median(values) * 1000 for op, values in times.items()}


def single_worker(spec):
    """One client: the interleaved medians, printed as JSON."""
    conn = connect(spec["address"])
    got = interleaved_ms(conn, ["forward", "getVersion", "ping"], spec["calls"])
    got.update(interleaved_ms(conn, ["at", "port"], spec["at_calls"], warm_up=3))
    print(json.dumps(got), flush=True)


def as_user(uid, args):
    """argv that runs this source with args as uid (root: as it is)."""
    if uid == 0:
        return [sys.executable, str(SOURCE), *args]
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
            "/usr/bin/python3", "-c", SOURCE.read_text(), *args]


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


def single_client(sb, calls, at_calls, uid):
    spec = {"address": sb.bus_address, "calls": calls, "at_calls": at_calls}
    out = subprocess.run(as_user(uid, ["--single", json.dumps(spec)]), capture_output=True,
                         text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"single client (uid {uid}) failed: {out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def beside_a_silent_call(sb, modem, seconds, silent=True):
    """The 15 clients' latencies (and the waiting call's, when there is one)."""
    others = Workers(sb.bus_address, ["port"] * 8 + ["forward"] * 7, seconds)
    if not silent:
        others.go()
        return others.results(), None
    waiter = Workers(sb.bus_address, ["silent"], seconds, warm_up=0, once=True)
    waiter.go()
    # The waiting call has reached the modem before the others start.
    if SILENT_COMMAND.encode() not in modem.wait_received(SILENT_COMMAND.encode()):
        raise RuntimeError("the silent AT command never reached the modem")
    others.go()
    got = others.results()
    waited = waiter.results()["latencies"]["silent"]
    return got, waited


def at_load(sb, seconds):
    """(g): 16 clients asking AT queries at once."""
    workers = Workers(sb.bus_address, [at_op(n) for n in range(16)], seconds)
    workers.go()
    got = workers.results()
    values = [v for op, vs in got["latencies"].items() for v in vs]
    return {"rate": got["done"] / seconds, "median": statistics.median(values),
            "p99": p99(values), "calls": len(values), "errors": got["errors"],
            "foreign": got["foreign"]}


def throughput(sb, clients, seconds):
    workers = Workers(sb.bus_address, ["forward"] * clients, seconds)
    workers.go()
    got = workers.results()
    return got["done"] / seconds, got["errors"]


LEFT_WATCH_S = 5.0


def vm_kib(pid):
    """{"VmRSS": KiB, "VmHWM": KiB} of a process."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields


class Rig:
    """A sandbox of its own with both daemons, the fitted module and a modem that
    answers SLOW_COMMAND after SLOW_ANSWER_S; root's client connected."""

    def __init__(self, build):
        from dbus_ready import wait_exported
        from harness import Sandbox
        import at_modem

        self.sb = Sandbox(pathlib.Path(build).resolve())
        scenario = json.loads(json.dumps(at_modem.DEFAULT_SCENARIO))
        scenario["commands"][SLOW_COMMAND] = {"lines": ['+GTCUSTPACKVER: "C1.0.5"'],
                                              "delay": SLOW_ANSWER_S}
        self.sb.set_module("3f1e:0a12")
        self.modem = at_modem.AtModem(self.sb.root, scenario)
        self.sb.link_dev("ttyUSB1", self.modem.slave)
        self.sb.start_bus()
        self.mbim = self.sb.start_mbim_helper("-l", "6")
        self.dbus = self.sb.start_dbus_helper("-l", "6")
        self.client = self.sb.dbus_client()
        wait_exported(self.client)

    def close(self):
        self.modem.stop()
        self.sb.close()


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)


def timed_query(client, serviceid, timeout):
    """(seconds, rtcode) of root's query; rtcode None when no answer came in time."""
    started = time.monotonic()
    try:
        result = client.send_mesg(serviceid, SLOW_CID, timeout=timeout)
        return result.elapsed, result.rtcode
    except GLib.Error:
        return time.monotonic() - started, None


def lock_out(build):
    from harness.user_client import UserClient

    rig = Rig(build)
    try:
        flooder = UserClient(rig.sb, NOBODY, connections=5)
        flooder.flood(SLOW_CID, 110, timeout=600)
        # Refusals come at once; what waits, waits.
        wait_for(lambda: sum(flooder.tally().values()) >= 550 - 32, 5)
        refused = flooder.tally().get("rtcode 1", 0)
        during = timed_query(rig.client, 1, 60)
        flooder.kill()
        wait_for(lambda: not any(rig.client.name_has_owner(n) for n in flooder.names), 10)
        after = timed_query(rig.client, 2, 60)
        sent = rig.modem.received().count(SLOW_COMMAND.encode())
        time.sleep(LEFT_WATCH_S)
        after_left = rig.modem.received().count(SLOW_COMMAND.encode()) - sent
        return {"refused": refused, "during": during, "after": after, "after_left": after_left}
    finally:
        rig.close()


def big_payloads(build):
    from harness.user_client import UserClient

    rig = Rig(build)
    try:
        before = vm_kib(rig.dbus.pid)["VmRSS"]
        flooder = UserClient(rig.sb, NOBODY, connections=5)
        flooder.flood(SLOW_CID, 100, payload="x" * (1 << 20), len=0, timeout=600)
        wait_for(lambda: sum(flooder.tally().values()) >= 500, 15)
        answered = flooder.tally()
        during = vm_kib(rig.dbus.pid)
        flooder.kill()
        time.sleep(5)
        after = vm_kib(rig.dbus.pid)["VmRSS"]
        return {"before": before, "hwm": during["VmHWM"], "during": during["VmRSS"],
                "after": after, "answered": answered}
    finally:
        rig.close()


HISTORY_WRITE = r"flash history written in (\d+) us$"
EDL_FLASH_CID = 0x2004


def history_writes(sb, mark):
    """The times (ms) of the history's writes logged since mark."""
    import re
    sb.log.sync()
    return [int(re.search(HISTORY_WRITE, line).group(1)) / 1000.0
            for line in sb.log.messages()[mark:] if re.search(HISTORY_WRITE, line)]


def flash_history(build, records=500, reads=50):
    from dbus_ready import wait_exported
    from harness import Sandbox
    from harness.firmware import fake_qdl, make_edl_package, program_xml
    from harness.history import records as history_records

    with Sandbox(pathlib.Path(build).resolve()) as sb:
        make_edl_package(sb, program_xml(1))
        fake_qdl(sb, [])  # writes no image: the flash fails
        sb.set_module("05c6:9008")
        sb.start_bus()
        dbus = sb.start_dbus_helper("-d")
        client = sb.dbus_client()
        wait_exported(client)
        sb.log.wait_for(r"module state changed from absent to download")
        time.sleep(2)
        idle_start = vm_kib(dbus.pid)["VmRSS"]

        mark = sb.log.mark()
        client.send_mesg(1, EDL_FLASH_CID, 0, None, "ap:A1")
        refused = history_writes(sb, mark)
        mark = sb.log.mark()
        start = client.mark()
        client.send_mesg(1, EDL_FLASH_CID, 0, None, "ap:A1;md:M1")
        client.wait_signal("edlStatus", timeout=30, start=start, args=("flash fail",))
        wait_for(lambda: history_records(client.connection, 1)[0]["outcome"] != "running", 10)
        failed = history_writes(sb, mark)

        mark = sb.log.mark()
        began = time.monotonic()
        for i in range(records):
            client.send_mesg(2, EDL_FLASH_CID, 0, None, "ap:A1")
        many_s = time.monotonic() - began
        many = history_writes(sb, mark)
        kept = len(history_records(client.connection, 0))
        times = []
        for _ in range(reads):
            # The call alone, its answer not unpacked into Python objects.
            began = time.monotonic()
            client.connection.call_sync(NAME, PATH, IFACE, "GetFlashHistory",
                                        GLib.Variant("(u)", (500,)), None,
                                        Gio.DBusCallFlags.NONE, 30000, None)
            times.append((time.monotonic() - began) * 1000)
        time.sleep(2)
        idle_after = vm_kib(dbus.pid)["VmRSS"]
        db = sb.workdir / "history.db"
        size = sum(p.stat().st_size for p in sb.workdir.glob("history.db*"))
        return {"refused": refused, "failed": failed, "many": many, "many_s": many_s,
                "records": records, "kept": kept, "read_ms": times, "idle_start": idle_start,
                "idle_after": idle_after, "file": db.name, "size": size}


# (h): what a build that still asks the tools finds, as fakes print it.
LSUSB_MODULE = "Bus 001 Device 003: ID 3f1e:0a12 Quillon KT300-WW-00\n"
DMIDECODE_SKU = "System Information\n\tSKU Number: 0CBD\n"
MODULE_DEVPATH = "/devices/pci0000:00/0000:00:14.0/usb1/1-3"


def hardware(build, rounds):
    """(h): medians in ms of the search (udev add to moduleState), 0x2001, 0x1008."""
    from dbus_ready import wait_exported
    from harness import Sandbox
    from harness.udev_events import UdevEvents
    import at_modem

    def fit(sb, fitted):
        sb.set_module("3f1e:0a12" if fitted else None)
        sb.set_tool("lsusb", stdout=LSUSB_MODULE if fitted else "", status=0)

    with Sandbox(pathlib.Path(build).resolve()) as sb:
        fit(sb, True)
        sb.set_tool("lspci", stdout="", status=0)
        sb.set_tool("dmidecode", stdout=DMIDECODE_SKU, status=0)
        sb.set_sku("0CBD")
        modem = at_modem.AtModem(sb.root)
        try:
            sb.link_dev("ttyUSB1", modem.slave)
            events = UdevEvents(sb)
            sb.start_bus()
            sb.start_mbim_helper("-l", "6")
            sb.start_dbus_helper("-l", "6")
            client = sb.dbus_client()
            wait_exported(client)
            wait_for(lambda: client.get_property("moduleState") == "normal", 10)
            # The udev monitor runs once the start-up search found the module.
            time.sleep(0.5)
            search = []
            for _ in range(rounds):
                mark = client.changes_mark()
                fit(sb, False)
                events.remove("usb", MODULE_DEVPATH)
                client.wait_change("moduleState", "absent", timeout=10, start=mark)
                mark = client.changes_mark()
                fit(sb, True)
                # From the moment the event left its sender in the sandbox (one monotonic
                # clock for every process) to the PropertiesChanged of moduleState.
                sent = events.add("usb", MODULE_DEVPATH)
                client.wait_change("moduleState", "normal", timeout=10, start=mark)
                search.append((time.monotonic() - sent) * 1000)
                # The arrival's pause holds the next event back.
                time.sleep(2.2)

            def medians(cid):
                times = []
                for n in range(WARM_UP + rounds * 5):
                    result = client.send_mesg(1, cid, timeout=15)
                    if n >= WARM_UP:
                        times.append(result.elapsed * 1000)
                return statistics.median(times), result.reply
            port, port_reply = medians(0x2001)
            usb_id, usb_id_reply = medians(0x1008)
        finally:
            modem.stop()
    return {"search": statistics.median(search), "rounds": rounds, "port": port,
            "port_reply": port_reply, "usb_id": usb_id, "usb_id_reply": usb_id_reply}


def print_hardware(figures):
    print(f"(h) the module's search and probes (medians; {figures['rounds']} udev add events, "
          f"{figures['rounds'] * 5} calls each)")
    print(f"    udev add event to moduleState normal: {figures['search']:.3f} ms")
    print(f"    sendMesg 0x2001 (port state):         {figures['port']:.3f} ms  "
          f"{figures['port_reply']}")
    print(f"    sendMesg 0x1008 (USB id):             {figures['usb_id']:.3f} ms  "
          f"{figures['usb_id_reply']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1000, help="calls of each kind in (a)")
    parser.add_argument("--at-calls", type=int, default=300,
                        help="AT queries and 0x2001 calls in (a)")
    parser.add_argument("--seconds", type=float, default=3.0,
                        help="length of each throughput run in (c)")
    parser.add_argument("--build", default=os.environ.get(
        "QUIL_BUILD_DIR", str(REPO / "build") if REPO else "build"))
    parser.add_argument("--hardware", action="store_true",
                        help="only (h), the module's search and probes")
    parser.add_argument("--rounds", type=int, default=20, help="udev add events in (h)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--single", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    if args.single:
        single_worker(json.loads(args.single))
        return
    if args.hardware:
        print_hardware(hardware(args.build, args.rounds))
        return

    from dbus_ready import wait_exported
    from harness import Sandbox
    import at_modem

    scenario = json.loads(json.dumps(at_modem.DEFAULT_SCENARIO))
    scenario["commands"][SILENT_COMMAND] = {"silent": True}
    build = args.build
    with Sandbox(pathlib.Path(args.build).resolve()) as sb:
        sb.set_module("3f1e:0a12")
        modem = at_modem.AtModem(sb.root, scenario)
        try:
            sb.link_dev("ttyUSB1", modem.slave)
            sb.start_bus()  # with the allow-all polkit stand-in
            # Level 6: no Debug lines, as the daemons run by default.
            mbim = sb.start_mbim_helper("-l", "6")
            dbus = sb.start_dbus_helper("-l", "6")
            client = sb.dbus_client()
            wait_exported(client)

            singles = {uid: single_client(sb, args.calls, args.at_calls, uid)
                       for uid in (0, NOBODY)}
            alone, _ = beside_a_silent_call(sb, modem, 3.0, silent=False)
            beside, waited = beside_a_silent_call(sb, modem, 6.0)
            rates = {n: throughput(sb, n, args.seconds) for n in (1, 4, 16, 64)}
            at_many = at_load(sb, args.seconds * 2)
            rss = {name: vm_rss_kib(daemon.pid)
                   for name, daemon in (("quil-helper-dbus", dbus), ("quil-helper-mbim", mbim))}
            out = sb.run(["/usr/bin/python3", "-c", TOOL_TIMER, "100"], timeout=600)
            find_ms = float(out.stdout.split()[0])
        finally:
            modem.stop()
    lockout = lock_out(build)
    memory = big_payloads(build)
    history = flash_history(build)
    devices = hardware(build, args.rounds)

    print(f"(a) one client, interleaved medians ({args.calls} rounds, {args.at_calls} of "
          "0x1002 and 0x2001)")
    for uid, single in singles.items():
        floor = single["getVersion"]
        print(f"    as {'root' if uid == 0 else 'nobody'} (uid {uid}):")
        print(f"      sendMesg forwarded, unknown cid:  {single['forward']:.3f} ms  "
              f"({single['forward'] / floor:.2f} x getVersion)")
        print(f"      getVersion (UnknownMethod):       {floor:.3f} ms")
        print(f"      Peer.Ping:                        {single['ping']:.3f} ms  "
              f"({single['ping'] / floor:.2f} x getVersion)")
        print(f"      sendMesg 0x1002 (AT+CGMR):        {single['at']:.3f} ms  "
              f"({single['at'] / single['forward']:.2f} x forwarded)")
        print(f"      sendMesg 0x2001 (served here):    {single['port']:.3f} ms")
    print("(b) 16 clients: 1 waiting on a never answered AT command, 8 asking 0x2001, "
          "7 forwarding")
    print(f"    the waiting call:                 {waited[0]:.3f} s")
    for title, got in (("beside it (6 s)", beside), ("the same 15 without it (3 s)", alone)):
        print(f"    {title}:")
        for op, label in (("port", "0x2001"), ("forward", "forwarded")):
            values = got["latencies"][op]
            print(f"      {label:10} {len(values):6} calls: median "
                  f"{statistics.median(values) * 1000:.3f} ms, p99 {p99(values) * 1000:.3f} ms,"
                  f" max {max(values) * 1000:.3f} ms")
    print(f"(c) forwarded calls per second ({args.seconds:.0f} s each)")
    for n, (rate, errors) in rates.items():
        failed = f"  ({errors} failed)" if errors else ""
        print(f"    {n:2} clients: {rate:8.0f} calls/s{failed}")
    print("(d) the tool of a probe (median of 100 runs) and memory")
    print(f"    find /dev -name ttyUSB1*: {find_ms:.3f} ms")
    for name, kib in rss.items():
        print(f"    VmRSS {name}: {kib} KiB")
    if beside["errors"] or alone["errors"]:
        print(f"    ({beside['errors'] + alone['errors']} failed calls in (b))")
    print(f"(e) lock-out: nobody keeps 5 x 110 queries waiting, the modem answers in "
          f"{SLOW_ANSWER_S} s")
    print(f"    nobody's calls answered at once (refused): {lockout['refused']} of 550")
    for label, (elapsed, rtcode) in (("meanwhile", lockout["during"]),
                                     ("once nobody left", lockout["after"])):
        outcome = "no answer" if rtcode is None else f"rtcode {rtcode}"
        print(f"    root's query {label}: {elapsed:.3f} s ({elapsed / SLOW_ANSWER_S:.1f} modem "
              f"answers), {outcome}")
    print(f"    commands that reached the modem in the {LEFT_WATCH_S} s after nobody left: "
          f"{lockout['after_left']}")
    print("(f) 500 calls of nobody with len 0 and a 1 MiB payload, D-Bus helper memory")
    print(f"    VmRSS before: {memory['before']} KiB; with them: VmHWM {memory['hwm']} KiB, "
          f"VmRSS {memory['during']} KiB; 5 s after nobody left: VmRSS {memory['after']} KiB")
    print(f"    answered: {memory['answered']}")
    print(f"(g) 16 clients with AT requests at once ({args.seconds * 2:.0f} s)")
    print(f"    {at_many['rate']:.1f} AT calls/s; {at_many['calls']} calls: median "
          f"{at_many['median'] * 1000:.3f} ms, p99 {at_many['p99'] * 1000:.3f} ms")
    print(f"    replies not the call's own: {at_many['foreign']}; failed calls: "
          f"{at_many['errors']}")
    print_hardware(devices)
    print("(i) the flash history (SQLite, write-ahead log synced at every commit)")
    for label in ("refused", "failed"):
        writes = history[label]
        print(f"    writes of a {label} EDL flash: {len(writes)}, "
              f"{' + '.join(f'{w:.2f}' for w in writes)} ms")
    many = history["many"]
    print(f"    {history['records']} refused flashes: {len(many)} writes in "
          f"{history['many_s']:.1f} s, median {statistics.median(many):.2f} ms, "
          f"p99 {p99(many):.2f} ms; records kept: {history['kept']}")
    reads = history["read_ms"]
    print(f"    GetFlashHistory(500), {len(reads)} calls: median {statistics.median(reads):.2f} ms,"
          f" max {max(reads):.2f} ms")
    print(f"    D-Bus helper idle VmRSS: {history['idle_start']} KiB at start, "
          f"{history['idle_after']} KiB after; {history['file']} and its log: "
          f"{history['size']} bytes")


if __name__ == "__main__":
    main()
