// SPDX-License-Identifier: GPL-2.0-or-later
// A main-loop timer owned by one object: started, restarted or cancelled by it, and
// cancelled when it goes, so that no callback ever reaches an owner that is gone.
#pragma once

#include <glib.h>

#include <chrono>
#include <utility>

namespace quil {

class LoopTimer {
  public:
    LoopTimer() = default;
    LoopTimer(const LoopTimer &) = delete;
    LoopTimer &operator=(const LoopTimer &) = delete;
    ~LoopTimer() { cancel(); }

    // `callback(data)` runs once, `after` from now, from the thread-default main context
    // (a timer already running is cancelled first). The callback calls fired() and
    // returns G_SOURCE_REMOVE.
    void start(std::chrono::milliseconds after, GSourceFunc callback, gpointer data) {
        cancel();
        id_ = g_timeout_add(static_cast<guint>(after.count()), callback, data);
    }
    void cancel() {
        if (id_ != 0)
            g_source_remove(std::exchange(id_, 0u));
    }
    void fired() { id_ = 0; }
    bool running() const { return id_ != 0; }

  private:
    guint id_ = 0;
};

}  // namespace quil
