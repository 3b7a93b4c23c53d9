// SPDX-License-Identifier: GPL-2.0-or-later
// quilctl status: the module's state and the flash under way as the D-Bus helper tells
// them (its properties moduleState and flashRunning), what to do with a module waiting
// in the download mode, and whether ModemManager holds the module's AT port (asked of
// ModemManager itself, which lets every user list its modems).
#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "follow.h"
#include "helper_client.h"
#include "modem_manager_modems.h"

namespace quilctl {

// Prints the status (plain lines, or one JSON object with --json). ok; when the helper
// does not answer (not on the bus and cannot be started: absent), what ModemManager
// tells is printed all the same, and the failure.
Exit run_status(const HelperClient &client, const CallOptions &options);

// The ModemManager modem that holds the module's AT port, from its GetManagedObjects
// reply: a modem on a USB device with a catalogue id of the module at work
// (`usb_id_of(Device)` gives "vvvv:pppp", empty for a device that is no USB device)
// listing a port named as the module's AT port, and not as ignored; a modem of another
// device is taken only for the AT port of the PCIe modules (wwan0at0).
std::optional<ModemManagerModem> module_at_port_holder(
    GVariant *reply, const std::function<std::string(std::string_view device)> &usb_id_of);

// What to do with the module in state `state` with no flash running; empty when
// nothing needs doing.
std::string_view module_state_advice(std::string_view state);

}  // namespace quilctl
