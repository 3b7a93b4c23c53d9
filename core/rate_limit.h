// SPDX-License-Identifier: GPL-2.0-or-later
// A log line that somebody outside can make a daemon write (a caller's refused request,
// a caller leaving the bus) is written at most once a minute per kind of line; the
// lines held back meanwhile are counted and told with the next one written.
#pragma once

#include <chrono>
#include <utility>

namespace quil {

class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    // Whether the line may be written now; when it may, *held_back gets the number of
    // lines held back since the last one written.
    bool due(unsigned *held_back, Clock::time_point now = Clock::now()) {
        if (logged_ && now - last_ < kInterval) {
            ++held_back_;
            return false;
        }
        logged_ = true;
        last_ = now;
        *held_back = std::exchange(held_back_, 0u);
        return true;
    }

  private:
    bool logged_ = false;
    Clock::time_point last_{};
    unsigned held_back_ = 0;
};

}  // namespace quil

// Writes the line through LOG (QLOG_ERR, QLOG_INFO, ...) when `limit` lets it; after
// lines were held back, " (N more since the last line)" follows the text.
#define QLOG_LIMITED(limit, LOG, fmt, ...)                                           \
    do {                                                                             \
        if (unsigned quil_held_back_ = 0; (limit).due(&quil_held_back_)) {           \
            if (quil_held_back_ == 0)                                                \
                LOG(fmt __VA_OPT__(, ) __VA_ARGS__);                                 \
            else                                                                     \
                LOG(fmt " (%u more since the last line)" __VA_OPT__(, ) __VA_ARGS__, \
                    quil_held_back_);                                                \
        }                                                                            \
    } while (0)

// The same with a limit of the line's own, for a line written in one place only (main
// loop only: the limit is not shared between threads).
#define QLOG_LIMITED_HERE(LOG, fmt, ...)                                     \
    do {                                                                     \
        static quil::RateLimit quil_line_limit_;                             \
        QLOG_LIMITED(quil_line_limit_, LOG, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
