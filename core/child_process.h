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
#include <string_view>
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
    // With output_pipe: how long the child may write nothing before its watcher
    // (LoopChild) stops it (SIGTERM to its process group, SIGKILL stop_grace later); 0: no
    // limit.
    std::chrono::milliseconds stall_limit{0};
    std::chrono::milliseconds stop_grace{5000};
    // false: the child's environment is env alone, nothing of the daemon's.
    bool inherit_environment = true;
};

// A started child in a process group of its own: the spawning piece of LoopChild, which
// watches it from the main loop. Nothing here waits for the child; the destructor closes
// the pipes and kills a child nobody reaped (SIGKILL to its process group) and reaps it.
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

    // The child has been reaped by someone else (a main loop's child watch): nothing is
    // left to wait for or to stop.
    void reaped() { pid_ = -1; }

  private:
    void kill_and_reap();

    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
};

// A child's output cut as fgets with a buffer of `size` bytes would cut it: each piece
// ends with its newline, a longer line comes in pieces of size - 1 bytes, and the last
// one may lack its newline. The output is added as it comes, in chunks of any size.
class OutputPieces {
  public:
    explicit OutputPieces(std::size_t size) : max_(size > 1 ? size - 1 : 1) {}
    void add(std::string_view chunk) { pending_.append(chunk); }
    // The output has ended: what is left comes out too.
    void end() { ended_ = true; }
    // The next piece; empty while more output is needed for one, and once all is taken.
    std::optional<std::string> next();
    // The output has ended and every piece of it was taken.
    bool done() const { return ended_ && pending_.empty(); }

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
