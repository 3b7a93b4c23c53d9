# SPDX-License-Identifier: GPL-2.0-or-later
"""mbim-proxy's name held by an unprivileged user: the abstract socket @mbim-proxy can
be bound by anyone in the network namespace, and whoever listens there is sent the
port's configuration by a client that opens its port through the proxy.

An impostor (uid 65534, inside the sandbox's namespaces) binds the name, listens and
records every connection and every byte it gets. It takes the name before the module
is announced, binds it early but listens only once root's proxy has been started (and
failed to bind), or takes it after root's proxy went away while the port was open.
Every way the MBIM helper asks who listens before each attempt, logs the impostor's uid
at Critical (once, however often it tries), answers MBIM requests "ERROR", and never
sends the impostor a byte; once the impostor is gone, the next attempt opens the port
through a proxy of root's and the simulator answers."""

import os
import signal
import time

import pytest

from mbim_sim import OPENED, PORT_INIT, mbim_helper, mbim_modem, proxies_in  # noqa: F401

NOBODY = 65534
HOME, HOME_CID = "310260", 0x1007
HELD = rf"mbim-proxy is held by uid {NOBODY}, MBIM port not opened$"
STILL_HELD = rf"mbim-proxy still held by uid {NOBODY}, MBIM port not opened$"
ERROR = (1, 5, b"ERROR")

# Binds @mbim-proxy (retrying until the name is free), listens (with "late", only
# once it gets SIGUSR1), and writes a line for each connection taken, each chunk of
# bytes read (in hex) and each connection closed.
_IMPOSTOR = r'''
import os, selectors, signal, socket, sys, time
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
deadline = time.monotonic() + 10
while True:
    try:
        server.bind("\0mbim-proxy")
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.01)
if sys.argv[1:] == ["late"]:
    print("bound", flush=True)
    signal.sigwait({signal.SIGUSR1})
server.listen(64)
print("listening as uid", os.getuid(), flush=True)
sel = selectors.DefaultSelector()
sel.register(server, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is server:
            conn, _ = server.accept()
            print("connection", flush=True)
            sel.register(conn, selectors.EVENT_READ)
            continue
        data = key.fileobj.recv(65536)
        if data:
            print("bytes", data.hex(), flush=True)
        else:
            print("closed", flush=True)
            sel.unregister(key.fileobj)
            key.fileobj.close()
'''


class Impostor:
    def __init__(self, sb, uid=NOBODY, late=False):
        self.proc = sb.spawn(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                              "/usr/bin/python3", "-c", _IMPOSTOR] + (["late"] if late else []),
                             name="impostor")
        self.wait_line("bound" if late else "listening as uid", 1)

    def listen(self):
        self.proc.send_signal(signal.SIGUSR1)
        self.wait_line("listening as uid", 1)

    def lines(self, word):
        return [line for line in self.proc.out_path.read_text().splitlines()
                if line.startswith(word)]

    def wait_line(self, word, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.lines(word)) < count:
            assert self.proc.poll() is None, self.proc.out_path.read_text()
            assert time.monotonic() < deadline, self.proc.out_path.read_text()
            time.sleep(0.02)

    def kill(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(5)


def proxy_uids(netns):
    uids = []
    for pid in proxies_in(netns):
        with open(f"/proc/{pid}/status") as status:
            uids += [int(line.split()[1]) for line in status if line.startswith("Uid:")]
    return uids


@pytest.mark.parametrize("taken", ["before-announcement", "bound-listening-later",
                                   "after-proxy-exit"])
def test_proxy_name_held_by_another_user(sandbox, mbim_modem, mbim_helper, taken):
    mbim_modem({"home_provider": HOME})
    helper = mbim_helper()
    if taken == "before-announcement":
        impostor = Impostor(sandbox)
        mark = sandbox.log.mark()
        helper.control(PORT_INIT, b"cdc-wdm")
    elif taken == "bound-listening-later":
        # Bound without listening, the name looks free: root's proxy is started, fails
        # to bind, and the impostor listens in its stead (libmbim's client would have
        # connected to it 100 ms after starting the proxy).
        impostor = Impostor(sandbox, late=True)
        mark = sandbox.log.mark()
        helper.control(PORT_INIT, b"cdc-wdm")
        sandbox.log.wait_for(r"nobody holds mbim-proxy, started it$", start=mark, timeout=10)
        entry = sandbox.log.wait_entry(r"mbim-proxy started but not listening, MBIM port not "
                                       r"opened$", start=mark, timeout=10)
        assert entry.priority == 2  # LOG_CRIT
        impostor.listen()
    else:
        helper.open_port()
        assert proxy_uids(helper.netns) == [0]
        # The helper held still while root's proxy goes and the impostor takes the name,
        # so that no attempt comes in between.
        helper.daemon.signal(signal.SIGSTOP)
        for pid in proxies_in(helper.netns):
            os.kill(pid, signal.SIGKILL)
        impostor = Impostor(sandbox)
        mark = sandbox.log.mark()
        helper.daemon.signal(signal.SIGCONT)
        sandbox.log.wait_for(r"mbim port lost: ", start=mark, timeout=5)

    entry = sandbox.log.wait_entry(HELD, start=mark, timeout=10)
    assert entry.priority == 2  # LOG_CRIT
    assert helper.request(HOME_CID).rtcode == 1
    # The attempts go on, each asking again (a connection each), logged once.
    sandbox.log.wait_for(r"attempt 3 to open it again in 2000 ms!", start=mark, timeout=10)
    announced = sandbox.log.mark()
    helper.control(PORT_INIT, b"cdc-wdm")  # the announcement asks again at once
    sandbox.log.wait_for(STILL_HELD, start=announced, timeout=5)
    msg = helper.request(HOME_CID)
    assert (msg.rtcode, msg.len, msg.payload) == ERROR
    assert sandbox.log.count(HELD, start=mark) == 1
    assert sandbox.log.count(STILL_HELD, start=mark) >= 2
    assert sandbox.log.count(OPENED, start=mark) == 0
    impostor.wait_line("closed", 3)
    assert impostor.lines("bytes") == []
    assert proxy_uids(helper.netns) == []

    # The impostor goes: the next attempt (no announcement) opens the port through
    # root's proxy, which libmbim starts.
    gone = sandbox.log.mark()
    impostor.kill()
    sandbox.log.wait_for(OPENED, start=gone, timeout=10)
    msg = helper.request(HOME_CID)
    assert (msg.rtcode, msg.payload) == (0, HOME.encode())
    assert proxy_uids(helper.netns) == [0]
    assert impostor.lines("bytes") == []
