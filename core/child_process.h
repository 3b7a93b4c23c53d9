// SPDX-License-Identifier: GPL-2.0-or-later
// Outside programs started from an argument vector, never through a shell: the
// flashing tools and the progress dialog get text that came from a client or from a
// file name any local user chose. A child may have a stall limit: one that writes
// nothing for that long is stopped, so that a tool waiting for a device that has gone
// never holds its caller for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "heap_block.h"

namespace quil {

// Who a child runs as when it must not run as root.
struct ChildCredentials {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary groups; empty: only gid
};

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a '/'
    // "NAME=value" entries that are added to the daemon's environment or replace the
    // entry of the same name.
    std::vector<std::string> env;
    bool input_pipe = false;      // the caller writes the child's standard input
    bool output_pipe = false;     // the caller reads standard output (and error, see below)
    bool error_to_output = true;  // with output_pipe: error goes there too, else nowhere
    std::optional<ChildCredentials> credentials;
    // With output_pipe: how long the child may write nothing before read_output() stops
    // it (SIGTERM to its process group, SIGKILL stop_grace later); 0: no limit.
    std::chrono::milliseconds stall_limit{0};
    std::chrono::milliseconds stop_grace{5000};
    // false: the child's environment is env alone, nothing of the daemon's.
    bool inherit_environment = true;
};

// A started child in a process group of its own. The owner either waits for it or
// stops it; the destructor closes the pipes, stops a child still running and reaps it.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // Starts the child; on failure the result is empty and *error (when not null)
    // holds the reason.
    static ChildProcess start(const ChildSpec &spec, std::string *error);

    explicit operator bool() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // -1 when there is no such pipe (or it was closed).
    int input_fd() const { return input_.get(); }
    int output_fd() const { return output_.get(); }

    void close_input() { input_.reset(); }
    void close_output() { output_.reset(); }

    // Waits for the child to end; the wait status, or -1 when there was no child.
    int wait();
    // Waits at most `grace` for the child to end; then SIGTERM to its process group, and
    // SIGKILL when it has not ended a further `grace` later. The wait status.
    int wait_or_stop(std::chrono::milliseconds grace);
    // SIGTERM to the process group, then as wait_or_stop.
    int stop(std::chrono::milliseconds grace);
    // Waits at most `limit` for the child to end; then SIGKILL to its process group.
    // The wait status, or -1 when it had to be killed.
    int wait_or_kill(std::chrono::milliseconds limit);

    // Replaces *chunk with what the child writes next (at most 4 KiB). false once its
    // output has ended, and when it wrote nothing for its stall limit: it is stopped
    // then (its process group, SIGTERM, SIGKILL stop_grace later, reaped) and stalled()
    // turns true.
    bool read_output(std::string *chunk);
    bool stalled() const { return stalled_; }
    std::chrono::milliseconds stall_limit() const { return stall_limit_; }

    // The child has been reaped by someone else (a main loop's child watch): nothing is
    // left to wait for or to stop.
    void reaped() { pid_ = -1; }

  private:
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::chrono::milliseconds stall_limit_{0};
    std::chrono::milliseconds stop_grace_{5000};
    bool stalled_ = false;
};

// The output of a child in lines as fgets with a buffer of `size` bytes would give
// them: each ends with its newline, a longer line comes in pieces of size - 1 bytes,
// the last one may lack its newline.
class OutputLines {
  public:
    explicit OutputLines(std::size_t size) : max_(size > 1 ? size - 1 : 1) {}
    // The next line; empty once the output has ended or the child stalled (see
    // ChildProcess::read_output).
    std::optional<std::string> next(ChildProcess &child);

  private:
    std::size_t max_;
    std::string pending_;
    bool ended_ = false;
};

// The start time of process pid (clock ticks after boot, /proc/PID/stat), which tells
// it apart from a later process with the same pid; empty when there is no such process.
std::optional<unsigned long long> process_start_time(pid_t pid);

// The argument vector as one line for the log, arguments separated by spaces.
std::string command_text(const std::vector<std::string> &argv);

// Reads fd to its end: everything the child wrote, however long.
std::string read_to_end(int fd);

// Writes the whole buffer; false when the reader has gone (broken pipe) or the write
// failed otherwise. A reader that has gone never raises SIGPIPE in this process.
bool write_all(int fd, const char *data, std::size_t size);

}  // namespace quil
