// SPDX-License-Identifier: GPL-2.0-or-later
// Work for the main loop: a timer owned by one object (started, restarted or cancelled
// by it, and cancelled when it goes, so that no callback ever reaches an owner that is
// gone), and the one way another thread hands work to the main loop.
#pragma once

#include <glib.h>

#include <chrono>
#include <utility>

#include "once.h"

namespace quil {

class LoopTimer {
  public:
    LoopTimer() = default;
    LoopTimer(const LoopTimer &) = delete;
    LoopTimer &operator=(const LoopTimer &) = delete;
    ~LoopTimer() { cancel(); }

    // `work` runs once, `after` from now, from the default main context (a timer already
    // running is cancelled first, its work dropped). The timer is not running any more
    // when `work` runs, which may start it again or destroy its owner.
    void start(std::chrono::milliseconds after, Once<void()> work) {
        cancel();
        work_ = std::move(work);
        id_ = g_timeout_add(static_cast<guint>(after.count()), on_fired, this);
    }
    void cancel() {
        if (id_ != 0)
            g_source_remove(std::exchange(id_, 0u));
        work_ = {};
    }
    bool running() const { return id_ != 0; }

  private:
    static gboolean on_fired(gpointer data) {
        auto *self = static_cast<LoopTimer *>(data);
        self->id_ = 0;
        Once<void()> work = std::move(self->work_);
        work();
        return G_SOURCE_REMOVE;
    }

    guint id_ = 0;
    Once<void()> work_;
};

// Any thread: `work` runs from the default main context, after what was handed over
// before it at the same priority; never in the calling thread, also while no loop runs
// yet (g_main_context_invoke would run it at once where the loop is not running). What
// it owns goes with it when it ran, or when the loop is gone without running it.
void run_in_main_loop(Once<void()> work, int priority = G_PRIORITY_DEFAULT);

}  // namespace quil
