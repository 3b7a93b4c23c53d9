// SPDX-License-Identifier: GPL-2.0-or-later
// Which device node is the module's AT port. The catalogue names it as the module
// alone numbers its ports ("ttyUSB1": the module's second tty; "wwan0at0"), but a USB
// serial adapter plugged in before the module takes the low numbers, and /dev/ttyUSB1
// is then the adapter. So where sysfs knows the ports, the AT port is a tty (or wwan
// port) under the module's own device, the one with the catalogue row's ids, never a
// port of another device whatever its name: the module's ports are ranked by their
// number and the catalogue's number picks among them (the last one when the module has
// fewer; the last one for a name without a number, "ttyUSB"). Only where sysfs has no
// entry at all for the catalogue's name (a test sandbox whose port is a pty) is the name
// taken from /dev as it stands.
#pragma once

#include <cstddef>
#include <string>

#include "module_catalogue.h"

struct AtPortLookup {
    enum class Found {
        port,      // `name` is the port (a file name in /dev)
        no_port,   // the catalogue row has no AT port (the bootloader, download mode)
        not_found  // the module has no such port (or it is not in /dev)
    } found;
    std::string name;
    bool from_sysfs = false;  // found under the module's device in sysfs
};

// The AT port of the module of catalogue row `row`; sysfs and /dev are read below
// `sys_root` and `dev_root`.
AtPortLookup quil_at_port_lookup(const ModuleRow &row, const std::string &sys_root = "/sys",
                                 const std::string &dev_root = "/dev");
