// SPDX-License-Identifier: GPL-2.0-or-later
// A module left in its bootloader (a flash cut short, a reboot that went wrong) is
// brought back: found there while no flash runs, at start-up or later, it is given a
// grace period and then rebooted with "fastboot reboot", at most three times for each
// time it shows up there. A module in the download mode is left alone: only an EDL
// flash brings it back. Owned by the main loop.
#pragma once

#include <chrono>

#include "loop_timer.h"

// How long a module found in its bootloader is left there, unless told otherwise.
inline constexpr std::chrono::seconds kDefaultRecoveryGrace{60};

class FlashWatch;
class PresenceMonitor;

// Main loop only; made in main, which tells it every change of the module's state and
// of the flashes (update()).
class ModuleRecovery {
  public:
    ModuleRecovery(PresenceMonitor &presence, const FlashWatch &watch, std::chrono::seconds grace);
    ModuleRecovery(const ModuleRecovery &) = delete;
    ModuleRecovery &operator=(const ModuleRecovery &) = delete;

    // Decides from the module's state and the flashes whether a reboot is due.
    void update();

  private:
    void reboot();

    PresenceMonitor &presence_;
    const FlashWatch &watch_;
    std::chrono::seconds grace_;
    int tries_ = 0;
    bool given_up_ = false;
    bool rebooting_ = false;
    quil::LoopTimer grace_timer_;
};
