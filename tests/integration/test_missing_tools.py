# SPDX-License-Identifier: GPL-2.0-or-later
"""A runtime tool that is not installed: one Error line naming it, for the life of the
process, instead of a shell's "not found" on every poll and request; the daemon goes on
as if the tool had printed nothing."""

import os
from pathlib import Path

import pytest

def path_without(sb, tools):
    """A PATH on which none of `tools` is found: the sandbox's fakes without them, then
    copies of the system's program dirs made of links to every other program (/bin and
    /sbin are /usr/bin and /usr/sbin on Debian 12, where the real tools may well be
    installed)."""
    for tool in tools:
        (sb.bin_dir / tool).unlink(missing_ok=True)
    dirs = [str(sb.bin_dir)]
    for n, system_dir in enumerate(("/usr/sbin", "/usr/bin")):
        mirror = sb.root / f"path{n}"
        mirror.mkdir()
        for entry in os.scandir(system_dir):
            if entry.name not in tools:
                (mirror / entry.name).symlink_to(Path(system_dir) / entry.name)
        dirs.append(str(mirror))
    return ":".join(dirs)


def test_missing_tool_is_reported_once(sandbox):
    """The D-Bus helper's recovery reboots a module left in its bootloader with
    `fastboot reboot`, three times: without fastboot, one line for all three."""
    sb = sandbox
    tools = ("fastboot",)
    env = {"PATH": path_without(sb, tools)}
    sb.set_module("3f1e:f00f")
    sb.start_bus()
    daemon = sb.start_dbus_helper("-d", "--recovery-grace=1", env=env)
    sb.log.wait_for(r"module still in its bootloader after 3 reboots, left there", timeout=20)
    sb.log.sync()
    missing = [e for e in sb.log.entries() if "not found" in e.message]
    assert sorted((e.priority, e.message.split(": ", 2)[-1]) for e in missing) == sorted(
        (3, f"tool {tool} not found, install it") for tool in tools), missing
    assert all(e.message.startswith("[Error]:") for e in missing)
    assert "not found" not in daemon.output()
