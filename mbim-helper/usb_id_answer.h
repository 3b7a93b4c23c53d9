// SPDX-License-Identifier: GPL-2.0-or-later
// The answer of request 0x1008, the module's USB id ("3f1e0a12"), from the USB devices
// in sysfs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "module_catalogue.h"
#include "sysfs_devices.h"

// The id of the last USB device of a catalogue row other than the download mode (the
// module with its own firmware, at work or in its bootloader), without its ':'; the AT
// answer `at_answer` where there is none. A text that then still names the module at
// work or in its bootloader in the modem's own form ("3f1e,0a12", "3f1e,f00f") becomes
// the id of the last device in the download mode, or "00000000" without one. Line ends
// are taken out too.
std::string quil_usb_id_answer(std::string_view at_answer, const Catalogue &rows,
                               const std::vector<UsbDevice> &usb);
