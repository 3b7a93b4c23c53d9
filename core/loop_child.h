// SPDX-License-Identifier: GPL-2.0-or-later
// Outside programs watched from a main loop instead of waited for by a thread: the
// child is started from the loop's thread (so that its pipes are made there), its
// output is read as it comes, its end is taken by a child watch, and its limits are
// main-loop timers. Nothing here blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "child_process.h"
#include "loop_timer.h"
#include "once.h"

namespace quil {

// A started child, owned by whoever waits for it. Once its output has ended (when it
// has an output pipe) and it has exited, `ended` runs once with the wait status, from
// the thread-default main context of the thread that started it; the owner may drop
// the object from there. A child still running when its owner drops it is killed
// (SIGKILL to its process group) and reaped.
class LoopChild {
  public:
    using OutputFn = std::function<void(std::string_view chunk)>;
    using EndedFn = Once<void(int status)>;

    // Made by start() and adopt() only.
    class Key {
        friend class LoopChild;
        Key() = default;
    };
    explicit LoopChild(Key) {}
    ~LoopChild();
    LoopChild(const LoopChild &) = delete;
    LoopChild &operator=(const LoopChild &) = delete;

    // Starts spec (see ChildSpec; its stall limit counts here, from the loop) and watches
    // it; `output` gets each chunk it writes. Null, with *error (when not null) saying
    // why, when it could not be started.
    static std::unique_ptr<LoopChild> start(const ChildSpec &spec, std::string *error,
                                            OutputFn output, EndedFn ended);
    // Watches a child started otherwise (the progress dialog, its input closed or not).
    static std::unique_ptr<LoopChild> adopt(ChildProcess child, std::chrono::milliseconds stall,
                                            std::chrono::milliseconds grace, OutputFn output,
                                            EndedFn ended);

    pid_t pid() const { return pid_; }
    // True once the child was stopped for writing nothing for its stall limit.
    bool stalled() const { return stalled_; }
    // SIGTERM to its process group now, SIGKILL `grace` later if it is still there.
    void stop(std::chrono::milliseconds grace);
    // SIGKILL to its process group now.
    void kill();
    // Stops reading its output, which counts as ended (a descendant that left its group
    // may hold the pipe open); `ended` may run from here.
    void drop_output();
    // `fn` runs once when its output has ended (read to its end, dropped, or stopped at
    // the stall limit), before `ended`, which waits for its exit too. The owner must not
    // drop the object from `fn`.
    void on_output_end(Once<void()> fn) { output_end_ = std::move(fn); }

  private:
    void watch(std::chrono::milliseconds stall, std::chrono::milliseconds grace);
    static gboolean on_output(gint fd, GIOCondition condition, gpointer data);
    static void on_exit(GPid pid, gint status, gpointer data);
    void stalled_now();
    void arm_stall_timer();
    void output_ended();
    void maybe_ended();

    ChildProcess child_;
    pid_t pid_ = -1;
    OutputFn output_;
    EndedFn ended_;
    Once<void()> output_end_;
    guint output_source_ = 0;
    guint exit_source_ = 0;
    bool exited_ = false;
    int status_ = -1;
    bool stalled_ = false;
    std::chrono::milliseconds stall_{0};
    std::chrono::milliseconds grace_{5000};
    LoopTimer stall_timer_;
    LoopTimer grace_timer_;
};

}  // namespace quil
