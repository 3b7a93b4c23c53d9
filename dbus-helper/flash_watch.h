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
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "flash_outcome.h"
#include "flash_run.h"
#include "loop_timer.h"
#include "presence_events.h"

class FirmwareVersion;
class FlashHistory;
class HelperService;
class RelayLine;
class PresenceMonitor;

// How long a flashed module may take to come back, unless told otherwise.
inline constexpr std::chrono::seconds kDefaultReturnWait{120};

// Main loop only; made in main, before any flash, and lives as long as the loop runs.
// While it lives the forwards below reach it.
class FlashWatch {
  public:
    // `return_wait`: how long a flashed module may take to come back.
    FlashWatch(HelperService &service, RelayLine &relay, FlashHistory &history,
               PresenceMonitor &presence, FirmwareVersion &firmware,
               std::chrono::seconds return_wait);
    FlashWatch(const FlashWatch &) = delete;
    FlashWatch &operator=(const FlashWatch &) = delete;
    ~FlashWatch();

    // A flash of `kind` has started: the EDL flash was accepted, or "fastboot
    // flashing..." came.
    void started(quil::FlashKind kind);
    // It showed `percent`.
    void progress(quil::FlashKind kind, int percent);
    // Its final status went out: ok, or the failure with what failed or stalled.
    void ended(quil::FlashKind kind, bool ok, const quil::FlashFailure &failure);
    // A fastboot flash request goes to the MBIM helper, which sends the module into its
    // bootloader before it answers; and its answer (rtcode 0: the flash starts).
    void fastboot_requested();
    void fastboot_answered(bool started);
    // The module's state changed (or a check told it).
    void module_state(ModuleState state);

    // A flash is asked for, runs, or waits for the module's return.
    bool in_progress() const { return flash_.has_value(); }
    // `listener` runs when a flash begins and when it is over.
    void on_change(std::function<void()> listener);

  private:
    enum class Phase {
        asked,      // the fastboot request is with the MBIM helper
        running,    // the flash writes the module
        returning,  // it went well; the module is on its way back
    };
    struct Flash {
        quil::FlashKind kind;
        Phase phase;
        int percent = -1;
    };

    void notify();
    void publish();
    void begin(quil::FlashKind kind, Phase phase);
    void end();
    void hold_fastboot();
    void let_fastboot_go();
    void on_silence();
    void stop_waiting();
    void ask_version();
    void version_answered(int32_t rtcode, std::string_view text);
    void on_retry();
    void on_deadline();

    HelperService &service_;
    RelayLine &relay_;
    FlashHistory &history_;
    PresenceMonitor &presence_;
    FirmwareVersion &firmware_;
    std::chrono::seconds return_wait_;
    std::optional<Flash> flash_;
    // Tells the flash a late answer or check belongs to from the flash now.
    uint64_t number_ = 0;
    bool asking_ = false;
    quil::LoopTimer deadline_;
    quil::LoopTimer retry_;
    // A fastboot flash under way, counted as a flash of this daemon's for a stop.
    std::optional<quil::FlashActivity> fastboot_activity_;
    quil::LoopTimer silence_;
    std::vector<std::function<void()>> listeners_;
};

// Any thread; handed over to the main loop in the order of the calls, to the flash
// watch main made (for the code that does not hold it: the request transmitter, the
// history, the control messages, the relay line).
void quil_flash_watch_started(quil::FlashKind kind);
// "fastboot" or "edl"; another kind is ignored.
void quil_flash_watch_progress(std::string_view kind, int percent);
void quil_flash_watch_ended(quil::FlashKind kind, bool ok, quil::FlashFailure failure = {});
// Main loop.
void quil_flash_watch_fastboot_requested();
void quil_flash_watch_fastboot_answered(bool started);
