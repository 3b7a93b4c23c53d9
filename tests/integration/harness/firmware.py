# SPDX-License-Identifier: GPL-2.0-or-later
"""Fastboot flashing rigs: a firmware package tree under the sandbox's /opt/quillon, a
scripted fake `fastboot`, the module in the sandbox's /sys following the reboot command
into its bootloader and back, and a collector of everything the MBIM helper puts on
queue 1.

    pkg = make_package(sb, ap="A1", modem="M1", op="P1")   # image files of the groups
    make_edl_package(sb, program_xml(3)); fake_qdl(sb, lines)  # the EDL road
    script_fastboot(sb, {"boot": FAIL, "system": LONG})    # per partition, default OK
    follow_module(sb, modem.record_file)                   # /sys per the module's state
    with QueueCollector(sb) as q1: ...                     # queue 1 read continuously
"""

import shlex
import threading
import time
from pathlib import Path

from .queues import QueueClient

# The package directory as the daemons see it, and where the sandbox keeps it.
PACKAGE_DIR = "/opt/quillon/quil_fw_pkg/FwPackage/"
AP_IMAGES = [("aboot", "appsboot.mbn"), ("boot", "sdxnightjar-boot.img"),
             ("system", "sdxnightjar-sysfs.ubi"), ("userdata", "sdxnightjar-usrfs.ubi")]

# The module's USB ids at work and in its bootloader.
MODULE = "3f1e:0a12"
BOOTLOADER = "3f1e:f00f"
REBOOT_COMMAND = b"at+syscmd=sys_reboot bootloader"

# Outcomes of one `fastboot flash` step.
OK = "ok"          # a short success, "Finished" on standard error
LONG = "long"      # 100 KiB on standard output before the "Finished" line
FAIL = "fail"      # an error text and status 1
SILENT_FAIL = "silent"  # status 0 but no "Finished" line
FINISHED = "Finished. Total time: 0.123s"

_FASTBOOT_SCRIPT = r"""
case "$1" in
flash)
  o=ok
  if [ -e "$t/fastboot.outcome.$2" ]; then read o < "$t/fastboot.outcome.$2"; fi
  if [ ! -f "$3" ]; then
    echo "error: cannot load '$3': No such file or directory" >&2
    exit 1
  fi
  case "$o" in
  ok)
    echo "Sending '$2' (4 KB)"
    echo "OKAY [  0.050s]"
    echo "Writing '$2'"
    echo "OKAY [  0.070s]"
    echo "FINISHED" >&2
    exit 0;;
  long)
    head -c 102400 /dev/zero | tr '\0' 'x'
    echo
    echo "FINISHED" >&2
    exit 0;;
  fail)
    echo "Sending '$2' (4 KB)"
    echo "FAILED (remote: 'partition table doesn't exist')" >&2
    echo "fastboot: error: Command failed" >&2
    exit 1;;
  silent)
    echo "Writing '$2'"
    exit 0;;
  esac;;
reboot)
  echo "Rebooting"
  echo "FINISHED" >&2
  exit 0;;
esac
exit 1
""".replace("FINISHED", FINISHED)


def package_root(sb):
    """The host path of /opt/quillon/quil_fw_pkg/FwPackage/ of the sandbox."""
    return Path(sb.opt_dir) / "quil_fw_pkg" / "FwPackage"


def image_paths(ap=None, modem=None, dev=None, oem=None, op=None, root=PACKAGE_DIR,
                default_dev=False):
    """[(partition, image path as the daemon sees it)] in flashing order."""
    steps = []
    if ap is not None:
        steps += [(part, f"{root}{ap}/{image}") for part, image in AP_IMAGES]
        steps.append(("sbl", f"{root}basic_update_img/sbl1.mbn"))
    if modem is not None:
        steps.append(("modem", f"{root}{modem}/NON-HLOS.ubi"))
    if dev is not None:
        if default_dev:
            steps.append(("devicepack", f"{root}OEM_OTA_{dev.split('_', 1)[1]}/devicepack.ubi"))
        else:
            steps.append(("devicepack", f"{root}DEV_OTA_PACKAGE/{dev}/devicepack.ubi"))
    if oem is not None:
        steps.append(("oempack", f"{root}OEM_OTA_{oem}/oempack.ubi"))
    if op is not None:
        steps.append(("operatorpack", f"{root}OP_OTA_{op}/operatorpack.ubi"))
    return steps


def make_package(sb, **groups):
    """Creates the image files of the named groups (image_paths' arguments) in the
    default package directory; returns image_paths(...) for them."""
    steps = image_paths(**groups)
    root = package_root(sb)
    for _part, path in steps:
        host = root / path[len(PACKAGE_DIR):]
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(b"image " + path.encode())
    root_only(sb)
    return steps


def root_only(sb):
    """The package as root installs it, whatever the umask of the test: every directory
    on the way 0755, every file 0644. A flash takes nothing that anyone else may
    change."""
    root = package_root(sb)
    for d in (root.parent, root):
        d.chmod(0o755)
    for path in root.rglob("*"):
        if not path.is_symlink():
            path.chmod(0o755 if path.is_dir() else 0o644)


# The EDL road: what the package holds, and what of it the work space gets (no dot
# file, and the modem directory's shared.bin replaces the AP directory's, as cp would).
QDL = "quil_helper_service/quil_helper_tools/qdl"
EDL_PACKAGE_FILES = {
    "A1/ap.img": "ap image",
    "A1/shared.bin": "from A1",
    "A1/.notes": "not copied",
    "M1/md.img": "modem image",
    "M1/shared.bin": "from M1",
    "basic_update_img/patch_p2K_b128K.xml": "<patches/>",
    "basic_update_img/boot.img": "boot",
    "download_agent/prog_nand_firehose_9x55.mbn": "agent",
}
WORK_SPACE_FILES = ["ap.img", "boot.img", "md.img", "patch_p2K_b128K.xml",
                    "prog_nand_firehose_9x55.mbn", "rawprogram_nand_p2K_b128K.xml",
                    "shared.bin"]


def program_xml(segments, extra=""):
    """A rawprogram file with `segments` images."""
    programs = "".join(f'  <program label="p{i}" filename="img{i}.bin"/>\n'
                       for i in range(segments))
    return f'<?xml version="1.0"?>\n<data>\n{programs}{extra}</data>\n'


def make_edl_package(sb, xml):
    """The package of an EDL flash of "ap:A1;md:M1" with xml as its rawprogram file;
    returns its host path."""
    pkg = package_root(sb)
    for rel, text in EDL_PACKAGE_FILES.items():
        path = pkg / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (pkg / "rawprogram_nand_p2K_b128K.xml").write_text(xml)
    root_only(sb)
    return pkg


def fake_qdl(sb, lines, tail=""):
    """qdl at its install path: notes the work space as it finds it (its entries, mode
    and shared.bin) and its own pid, prints the lines, then runs the shell text tail."""
    sb.make_fake("qdl", Path(sb.opt_dir) / QDL)
    script = ['ls -A "$4" > "$t/qdl.ws"', 'stat -c %a "$4" > "$t/qdl.wsmode"',
              'cat "$4/shared.bin" > "$t/qdl.shared" 2>/dev/null', 'echo $$ > "$t/qdl.pid"']
    script += [f"printf '%s\\n' {shlex.quote(line)}" for line in lines]
    sb.set_tool("qdl", script="\n".join(script) + "\n" + tail)


def seen_by_qdl(sb, what):
    return (Path(sb.tools_dir) / f"qdl.{what}").read_text().split()


def script_fastboot(sb, outcomes=None):
    """The fake fastboot: `flash <partition> <image>` fails when the image file does
    not exist, otherwise plays outcomes.get(partition, OK); `reboot` succeeds."""
    for old in Path(sb.tools_dir).glob("fastboot.outcome.*"):
        old.unlink()
    for partition, outcome in (outcomes or {}).items():
        (Path(sb.tools_dir) / f"fastboot.outcome.{partition}").write_text(outcome + "\n")
    sb.set_tool("fastboot", stdout="", status=1, script=_FASTBOOT_SCRIPT)


def follow_module(sb, record_file):
    """The module in the sandbox's /sys is in its bootloader (3f1e:f00f, no ports) while
    more reboot commands have reached its AT port (the simulated modem's record) than
    `fastboot reboot` calls were made, and at work (3f1e:0a12 with its ports)
    otherwise; returns the function that stops following."""
    def wanted():
        try:
            sent = Path(record_file).read_bytes().count(REBOOT_COMMAND)
        except FileNotFoundError:
            sent = 0
        reboots = sum(1 for call in sb.tool_calls("fastboot") if call == ["reboot"])
        return BOOTLOADER if sent > reboots else MODULE
    return sb.follow_module(wanted)


# A fake tool's shell text that brings the module back at work (after a reboot or a
# flash), where module_back_on_cue lays it: the tool ends once it is there (5 s at most),
# as the module is back before the tool says so.
BACK_TO_WORK = f'''touch "$t/module.back"
n=0
while [ "$(cat "$t/module.now" 2>/dev/null)" != {MODULE} ] && [ $n -lt 500 ]; do
  sleep 0.01; n=$((n + 1))
done
'''


def module_back_on_cue(sb, ids):
    """The module is `ids` in the sandbox's /sys (set_module) until a fake tool runs
    BACK_TO_WORK, and at work from then on; returns the function that stops following."""
    back = Path(sb.tools_dir) / "module.back"
    sb.set_module(ids)
    return sb.follow_module(lambda: MODULE if back.exists() else ids)


class QueueCollector:
    """Reads queue 1 (every type) in a thread of its own from now on, so that a flash,
    which sends more messages than a queue holds, never waits for the test."""

    def __init__(self, sb):
        self._client = QueueClient(sb.nsenter_prefix(mount=False, net=False), sb.workdir)
        self.messages = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="queue1-collector", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                msg = self._client.receive(1, 0, timeout=0.2)
            except Exception:
                if self._stop.is_set():
                    return
                time.sleep(0.05)
                continue
            if msg is not None:
                with self._cond:
                    self.messages.append((time.monotonic(), msg))
                    self._cond.notify_all()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._client.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def snapshot(self):
        with self._cond:
            return [msg for _t, msg in self.messages]

    def wait_for(self, predicate, timeout, start=0, what="message"):
        """(arrival time, message) of the first message at/after index start that
        matches; AssertionError on timeout."""
        deadline = time.monotonic() + timeout
        pos = start
        with self._cond:
            while True:
                while pos < len(self.messages):
                    arrived, msg = self.messages[pos]
                    pos += 1
                    if predicate(msg):
                        return arrived, msg
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout} s; got "
                                         f"{[m for _t, m in self.messages]!r}")
                self._cond.wait(left)

    def mark(self):
        with self._cond:
            return len(self.messages)
