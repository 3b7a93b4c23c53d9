// SPDX-License-Identifier: GPL-2.0-or-later
#include "loop_child.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace quil {

// Both GLib sources go first, so that no callback reaches this object once it is freed; a child
// still running is then killed (its group, then the pid itself in case it has no group of its own)
// and marked reaped in child_, as on_exit does.
LoopChild::~LoopChild() {
    if (output_source_ != 0)
        g_source_remove(std::exchange(output_source_, 0u));
    if (exit_source_ != 0)
        g_source_remove(std::exchange(exit_source_, 0u));
    if (!exited_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // Blocks until the killed child is gone, retrying only when a signal interrupts the wait.
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        child_.reaped();
    }
}

std::unique_ptr<LoopChild> LoopChild::start(const ChildSpec &spec, std::string *error,
                                            OutputFn output, EndedFn ended) {
    ChildProcess child = ChildProcess::start(spec, error);
    if (!child)
        return nullptr;
    return adopt(std::move(child), spec.stall_limit, spec.stop_grace, std::move(output),
                 std::move(ended));
}

std::unique_ptr<LoopChild> LoopChild::adopt(ChildProcess child, std::chrono::milliseconds stall,
                                            std::chrono::milliseconds grace, OutputFn output,
                                            EndedFn ended) {
    // Key's constructor is private to LoopChild, so make_unique can build the object here while
    // code outside cannot.
    auto self = std::make_unique<LoopChild>(Key());
    self->pid_ = child.pid();
    self->child_ = std::move(child);
    self->output_ = std::move(output);
    self->ended_ = std::move(ended);
    self->watch(stall, grace);
    return self;
}

void LoopChild::watch(std::chrono::milliseconds stall, std::chrono::milliseconds grace) {
    stall_ = stall;
    grace_ = grace;
    if (child_.output_fd() >= 0)
        output_source_ = g_unix_fd_add(child_.output_fd(),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       on_output, this);
    // The exit watch is always added and reaps the child itself; a child without an output pipe
    // leaves output_source_ at 0, so its exit alone ends it.
    exit_source_ = g_child_watch_add(pid_, on_exit, this);
    arm_stall_timer();
}

void LoopChild::arm_stall_timer() {
    if (stall_.count() > 0)
        stall_timer_.start(stall_, [this] { stalled_now(); });
}

// Reads at most 4096 bytes per wakeup; EINTR and EAGAIN keep the source, while end of file or any
// other error ends the output. output_source_ is cleared before output_ended() because returning
// G_SOURCE_REMOVE drops the source and maybe_ended() tests that field.
gboolean LoopChild::on_output(gint fd, GIOCondition, gpointer data) {
    auto *self = static_cast<LoopChild *>(data);
    std::array<char, 4096> buffer{};
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    if (n <= 0) {
        self->output_source_ = 0;
        // The last use of self: the owner may drop it from there.
        self->output_ended();
        return G_SOURCE_REMOVE;
    }
    // Each chunk restarts the stall timer, so the limit measures silence, not total run time.
    self->arm_stall_timer();
    if (self->output_)
        self->output_(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    return G_SOURCE_CONTINUE;
}

// Status is stored and exited_ set before maybe_ended(), which runs `ended` only once the output
// has ended too.
void LoopChild::on_exit(GPid, gint status, gpointer data) {
    auto *self = static_cast<LoopChild *>(data);
    self->exit_source_ = 0;
    self->exited_ = true;
    self->status_ = status;
    self->child_.reaped();
    self->maybe_ended();
}

void LoopChild::stalled_now() {
    // Nothing for the whole limit: the tool waits for something that will not come.
    stalled_ = true;
    // stop() comes before drop_output(), because drop_output() may end in the owner destroying
    // this object.
    stop(grace_);
    drop_output();  // last: the owner may drop this object from there
}

// The zero check makes repeated calls harmless, so output_ended() runs at most once for the pipe.
void LoopChild::drop_output() {
    if (output_source_ == 0)
        return;
    g_source_remove(std::exchange(output_source_, 0u));
    output_ended();  // last: the owner may drop this object from there
}

// After exit the pid may belong to another process, so nothing is signalled and no grace timer is
// armed.
void LoopChild::stop(std::chrono::milliseconds grace) {
    if (exited_ || pid_ <= 0)
        return;
    ::kill(-pid_, SIGTERM);
    grace_timer_.start(grace, [this] { kill(); });
}

// The same exit check as stop() keeps a grace timer firing late from signalling a reused pid.
void LoopChild::kill() {
    if (exited_ || pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // should it have no group of its own
}

// output_end_ is swapped out before it is called, so it runs at most once.
void LoopChild::output_ended() {
    child_.close_output();
    if (output_end_)
        std::exchange(output_end_, {})();
    maybe_ended();
}

// ended_ and status_ are moved into locals before the call, since the callback may destroy this
// object; the timers are cancelled first so neither fires afterwards.
void LoopChild::maybe_ended() {
    if (!exited_ || output_source_ != 0)
        return;
    stall_timer_.cancel();
    grace_timer_.cancel();
    EndedFn ended = std::move(ended_);
    int status = status_;
    if (ended)
        ended(status);  // last: the owner may drop this object from there
}

}  // namespace quil
