// SPDX-License-Identifier: GPL-2.0-or-later
// A module left in its bootloader (a flash cut short, a reboot that went wrong) is
// brought back: found there while no flash runs, at start-up or later, it is given a
// grace period and then rebooted with "fastboot reboot", at most three times for each
// time it shows up there. A module in the download mode is left alone: only an EDL
// flash brings it back. Owned by the main loop.
#pragma once

#include <chrono>

// How long a module found in its bootloader is left there, unless told otherwise.
inline constexpr std::chrono::seconds kDefaultRecoveryGrace{60};

// Main loop, once, after the presence monitor has started: follows the module's state
// and the flashes from now on.
void quil_recovery_start(std::chrono::seconds grace);
