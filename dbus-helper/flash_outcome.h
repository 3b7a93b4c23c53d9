// SPDX-License-Identifier: GPL-2.0-or-later
// How a flash request ended, as the flash history keeps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil {

enum class FlashOutcome { running, ok, failed, refused, stalled, interrupted };

// "running", "ok", "failed", "refused", "stalled", "interrupted".
std::string_view flash_outcome_text(FlashOutcome outcome);
std::optional<FlashOutcome> flash_outcome_from(std::string_view text);

// How a flash that did not go well ended, and why ("fastboot flash boot failed", "qdl
// wrote nothing for 120 s").
struct FlashFailure {
    FlashOutcome outcome = FlashOutcome::failed;
    std::string reason;
};

}  // namespace quil
