// SPDX-License-Identifier: GPL-2.0-or-later
// Which device node is the module's MBIM port, from its name prefix ("cdc-wdm"). Where
// sysfs knows such nodes (/sys/class/usbmisc), one below a USB device of a catalogue row
// at work is taken before any other, each in the order of the names; only where sysfs
// has no entry of that prefix at all (a test sandbox whose port is a pty) the node of
// that prefix in /dev. Either way the node must be there in /dev.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The path of the node in /dev ("/dev/cdc-wdm0"); nullopt when there is none. sysfs
// and /dev are read below `sys_root` and `dev_root`.
std::optional<std::string> quil_mbim_node(std::string_view prefix,
                                          const std::string &sys_root = "/sys",
                                          const std::string &dev_root = "/dev");
