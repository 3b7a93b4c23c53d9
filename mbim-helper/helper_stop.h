// SPDX-License-Identifier: GPL-2.0-or-later
// The MBIM helper's stop, made by main.
#pragma once

#include <atomic>

// The daemon's stop: a stop signal or control message 0x0003. A fastboot flash under
// way runs to its end first and sends its final status; until the daemon ends, every
// request gets the default answer.
class HelperStop {
  public:
    HelperStop() = default;
    HelperStop(const HelperStop &) = delete;
    HelperStop &operator=(const HelperStop &) = delete;

    // Main: runs the main loop until the stop has begun and no flash runs any more.
    void run_main_loop();
    // Any thread. Nothing happens before the main loop runs.
    void stop();
    // True once the stop has begun.
    bool stopping() const { return stopping_.load(); }

  private:
    void stop_in_loop();

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
};
