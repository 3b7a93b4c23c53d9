// SPDX-License-Identifier: GPL-2.0-or-later
// Who else reads the AT port. ModemManager opens every AT port of a modem it manages and
// keeps it open once the modem is enabled, unless a udev rule tells it to leave the
// port alone (ID_MM_PORT_IGNORE, set by 77-quil-helper.rules): two readers on one tty
// take each other's answers, and the helper's AT commands then fail or time out. This
// unit finds out whether ModemManager holds the port and tells the administrator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Main loop only. Asks ModemManager on the system bus, without blocking the loop,
// whether one of its modems lists `port` (a file name in /dev, "ttyUSB1") as a port it
// uses. `done` runs once, from the main loop, with that modem's object path; nullopt
// when none does, ModemManager is not on the bus or the bus cannot be reached. The
// whole question is bounded by a few seconds.
void quil_mm_ask_port_holder(std::string port,
                             std::function<void(std::optional<std::string> modem)> done);

// After each AT exchange on the port: at most once a minute, asks ModemManager
// (quil_mm_ask_port_holder, from the main loop) whether it holds the port and, when it
// does, logs one Warning that names the port and the udev rule that keeps ModemManager
// off it. Owned by the AT port.
class AtPortHolderCheck {
  public:
    AtPortHolderCheck() = default;
    AtPortHolderCheck(const AtPortHolderCheck &) = delete;
    AtPortHolderCheck &operator=(const AtPortHolderCheck &) = delete;

    // Any thread, after an exchange on `port`.
    void after_exchange(std::string_view port);

  private:
    void look(std::string port);

    // Main loop only: when the helper last asked, and whether a question is in flight.
    bool asking_ = false;
    bool asked_ = false;
    std::int64_t last_ = 0;  // monotonic, in microseconds
};
