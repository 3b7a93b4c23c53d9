// SPDX-License-Identifier: GPL-2.0-or-later
// Fastboot flashing: request 0x100a reboots the module into its bootloader; once it
// shows up in fastboot mode the request is answered and the flash, a main-loop object
// whose fastboot runs are children watched from the loop, flashes the images the payload
// names, shows progress in the desktop dialog and on the bus, reports its status texts and
// reboots the module.
//
// One fastboot flash at a time: from the acceptance of a request until its flash has
// ended (or until the request was answered "fastboot_switch_port") every further
// 0x100a is refused without touching the module.
#pragma once

#include "command_entry.h"

// Handler of row 0x100a: refuses the request while a fastboot flash is under way or
// when its payload, package or the power do not allow it (answered with the reason);
// otherwise sends the row's AT text as the AT query handler does, and once it is
// written waits in the main loop for fastboot mode, answers and starts the flash.
bool quillon_fastboot_flash_request(HelperParts &parts, Request &request, const CommandEntry &row);
