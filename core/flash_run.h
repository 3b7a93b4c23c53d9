// SPDX-License-Identifier: GPL-2.0-or-later
// A flash of the module, of either kind, as the rest of a daemon sees it: whether one
// runs (the busy state: one flash of a kind at a time), the limits of its tools, what
// it holds while it runs (logind's inhibitor lock, the record of its tool in the
// runtime directory) and a stop that waits for it.
//
// A flash is accepted by taking its FlashClaim, and counts as running in this process
// from then until its final status has been sent (FlashActivity). The flash makes a
// FlashGuard where it starts and lets it go where it ends.
#pragma once

#include "once.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "heap_block.h"

namespace quil {

enum class FlashKind : std::size_t { fastboot, edl };
inline constexpr std::size_t kFlashKinds = 2;

// "fastboot" or "edl", as flashProgress names them.
const char *flash_kind_name(FlashKind kind);
// The tool a flash of the kind runs, for the log: "fastboot" or "qdl".
const char *flash_tool_name(FlashKind kind);

// --- limits -------------------------------------------------------------------------

// A flashing tool that writes nothing for this long is taken to wait for a device that
// has gone: it is stopped and its step fails. fastboot and qdl report every partition
// or image they write; none takes anywhere near two minutes without a word.
inline constexpr std::chrono::seconds kDefaultFlashStallLimit{120};
// "fastboot reboot" says "Rebooting" and ends at once; a minute is far more than it
// needs.
inline constexpr std::chrono::seconds kFlashRebootLimit{60};
// A stopped tool gets this long after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kFlashStopGrace{5};
// Bounds of --flash-stall-timeout.
inline constexpr long kFlashStallLimitMinSeconds = 1;
inline constexpr long kFlashStallLimitMaxSeconds = 3600;

// The stall limit of the flashing tools (--flash-stall-timeout, default 120 s).
std::chrono::milliseconds flash_stall_limit();
// Set by the option parser before any thread runs.
void set_flash_stall_limit(std::chrono::seconds limit);

// --- one flash of a kind at a time --------------------------------------------------

// True while a flash of the kind runs in this process, or a tool of one that an earlier
// daemon left behind still runs (see adopt_left_over_flash). Any thread.
bool flash_busy(FlashKind kind);

// The right to flash the module for one flash: taken when a request is accepted,
// carried along with the work, given back when its holder goes away (or earlier, with
// give_back(), once the module is done with).
class FlashClaim {
  public:
    FlashClaim() = default;
    FlashClaim(FlashClaim &&other) noexcept;
    FlashClaim &operator=(FlashClaim &&other) noexcept;
    FlashClaim(const FlashClaim &) = delete;
    FlashClaim &operator=(const FlashClaim &) = delete;
    ~FlashClaim() { give_back(); }

    // Empty when a flash of the kind is busy.
    static FlashClaim take(FlashKind kind);
    explicit operator bool() const { return held_; }
    void give_back();

  private:
    FlashKind kind_ = FlashKind::fastboot;
    bool held_ = false;
};

// A flash of this process, from its acceptance until its final status has been sent.
// A stop waits for every one (run_after_flashes).
class FlashActivity {
  public:
    FlashActivity();
    FlashActivity(FlashActivity &&other) noexcept;
    FlashActivity &operator=(FlashActivity &&) = delete;
    FlashActivity(const FlashActivity &) = delete;
    FlashActivity &operator=(const FlashActivity &) = delete;
    ~FlashActivity();

  private:
    bool counted_ = true;
};

// True while a FlashActivity exists. Any thread.
bool flashes_running();

// Main loop: `then` runs from the main loop once no flash of this process runs any
// more, at once when none runs. One waiting `then` at a time (the stop).
void run_after_flashes(Once<void()> then);

// --- what a running flash holds ------------------------------------------------------

// Made where a flash starts (on its daemon's main loop), gone where it ends, after its
// final status: while it exists the daemon holds logind's inhibitor lock against shutdown and sleep
// ("block"; without logind on the bus one log line, and the flash goes on), and the runtime
// directory holds the record of the flash's tool once one runs, so that a daemon started after this
// one was killed knows that tool.
class FlashGuard {
  public:
    explicit FlashGuard(FlashKind kind);
    FlashGuard(const FlashGuard &) = delete;
    FlashGuard &operator=(const FlashGuard &) = delete;
    ~FlashGuard();

    // A tool of the flash has started: its pid and start time go into the record.
    void tool_started(pid_t pid);

  private:
    FlashKind kind_;
    UniqueFd inhibitor_;
    bool recorded_ = false;
};

// Where the records live; the units make it (RuntimeDirectory=), a daemon started by
// hand makes it itself.
inline constexpr const char *kFlashRuntimeDir = "/run/quil-helper";

// The record of a flash's tool: kind, pid and start time.
struct FlashRecord {
    FlashKind kind;
    pid_t pid;
    unsigned long long start_time;
};
// The record's text, and the record read back from one (empty when it is not one).
std::string flash_record_text(const FlashRecord &record);
std::optional<FlashRecord> parse_flash_record(std::string_view text);

// Main loop, at start-up: a record of the kind left by a daemon that was killed during
// a flash. When its tool still runs, flashes of the kind are busy until it has ended
// (watched from the main loop); the record is removed once the tool is gone, with one
// log line either way. `then` (when given) runs on the main loop once no tool of such a
// flash runs: at once when there is none.
void adopt_left_over_flash(FlashKind kind, std::function<void()> then = {});

// Whether the runtime directory holds the record of a flash of the kind (written by
// whichever daemon runs flashes of the kind, from its first tool to its final status).
// Read only: the record is left as it is. Any thread.
bool flash_record_present(FlashKind kind);

}  // namespace quil
