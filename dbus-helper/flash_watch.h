// SPDX-License-Identifier: GPL-2.0-or-later
// The flash under way, one object on the main loop: which kind runs and the last
// percentage it showed (the property flashRunning), from its request to its end. A
// flash whose last step went well is finished only when the module is back: the helper
// waits for it to return in normal mode, asks its firmware version through the request
// road (AT+CGMR), logs "module back with firmware %s" and emits flashProgress(kind,
// 100). A module that does not come back in time is logged and left to the presence
// monitor (its state says where it is) and to the recovery of a module left in its
// bootloader. Each end is told to the flash history, and the version to the firmware
// version's property.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "flash_outcome.h"
#include "flash_run.h"

// How long a flashed module may take to come back, unless told otherwise.
inline constexpr std::chrono::seconds kDefaultReturnWait{120};

// Main loop, before any flash: how long a flashed module may take to come back.
void quil_flash_watch_set_return_wait(std::chrono::seconds wait);

// Any thread; handed over to the main loop in the order of the calls.
// A flash of `kind` has started: the EDL thread runs, or "fastboot flashing..." came.
void quil_flash_watch_started(quil::FlashKind kind);
// It showed `percent` ("fastboot" or "edl"; another kind is ignored).
void quil_flash_watch_progress(std::string_view kind, int percent);
// Its final status went out: "fastboot flash ok" / "flash ok" (ok) or the failure, with
// what failed or stalled for the history.
void quil_flash_watch_ended(quil::FlashKind kind, bool ok, quil::FlashFailure failure = {});

// Main loop: a fastboot flash request goes to the MBIM helper, which sends the module
// into its bootloader before it answers; and its answer (rtcode 0: the flash starts).
void quil_flash_watch_fastboot_requested();
void quil_flash_watch_fastboot_answered(bool started);

// Main loop: a flash is asked for, runs, or waits for the module's return.
bool quil_flash_in_progress();

// Main loop: `listener` runs when a flash begins and when it is over.
void quil_flash_watch_on_change(std::function<void()> listener);
