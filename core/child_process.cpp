// SPDX-License-Identifier: GPL-2.0-or-later
#include "child_process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "log.h"

namespace quil {

namespace {

// What the child does between fork and exec: only async-signal-safe calls.
struct ChildSetup {
    // Points into the ChildSpec given to start, which outlives the spawn call; null keeps the
    // daemon's own user and groups.
    const ChildCredentials *credentials;
};

// Runs in the forked child before exec. setpgid(0, 0) gives the child a process group named by its
// own pid, which kill_and_reap signals as -pid; the signal mask is emptied because exec keeps the
// mask the spawning thread had.
void child_setup(gpointer data) {
    const auto *setup = static_cast<const ChildSetup *>(data);
    setpgid(0, 0);
    // The daemon's own signal arrangements are not the tool's.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup->credentials != nullptr) {
        const ChildCredentials &who = *setup->credentials;
        // Without supplementary groups the list is gid alone, so no group of the daemon survives:
        // groups {} with gid 1000 gives setgroups(1, {1000}).
        const gid_t *groups = who.groups.empty() ? &who.gid : who.groups.data();
        std::size_t count = who.groups.empty() ? 1 : who.groups.size();
        // Never go on as root when the switch failed.
        if (setgroups(count, groups) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0 ||
            setuid(0) == 0)
            _exit(126);
    }
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)) {}

// The child this object held is killed and reaped before the other's is taken, so none is left
// running unowned; the self check keeps an object from killing its own child.
ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        input_.reset();
        output_.reset();
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    input_.reset();
    output_.reset();
    kill_and_reap();
}

// SIGKILL cannot be ignored: the reap right after it takes a moment at most.
void ChildProcess::kill_and_reap() {
    if (pid_ <= 0)
        return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);  // should it have no group of its own
    // Only EINTR retries waitpid; any other failure, such as a child already reaped elsewhere,
    // ends the loop.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

ChildProcess ChildProcess::start(const ChildSpec &spec, std::string *error) {
    ChildProcess child;
    if (spec.argv.empty()) {
        if (error != nullptr)
            *error = "empty command";
        return child;
    }
    std::vector<char *> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto &arg : spec.argv)
        argv.push_back(const_cast<char *>(arg.c_str()));
    // The pointers borrow spec's strings, so argv is valid only while spec is; it ends with the
    // null entry exec needs.
    argv.push_back(nullptr);

    // The base is a copy of the daemon's environment or an empty null-terminated list; g_auto
    // frees whatever envp points to last.
    g_auto(GStrv) envp = spec.inherit_environment ? g_get_environ() : g_new0(gchar *, 1);
    for (const auto &entry : spec.env) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string name = entry.substr(0, eq);
        // Entries without '=' or with an empty name, such as "PATH" or "=x", are skipped above;
        // the value is everything after the first '=', replacing an entry of the same name:
        // "A=b=c" sets A to "b=c".
        envp = g_environ_setenv(envp, name.c_str(), entry.c_str() + eq + 1, TRUE);
    }

    // Merged standard output and error go into one pipe that the caller reads.
    int out_pipe[2] = {-1, -1};
    if (spec.output_pipe) {
        GError *pipe_error = nullptr;
        // Both ends are close-on-exec, so the write end survives exec only as the copies placed on
        // the child's standard output or error.
        if (!g_unix_open_pipe(out_pipe, FD_CLOEXEC, &pipe_error)) {
            if (error != nullptr)
                *error = pipe_error->message;
            g_error_free(pipe_error);
            return child;
        }
    }
    UniqueFd out_read(out_pipe[0]);
    UniqueFd out_write(out_pipe[1]);
    int null_fd = -1;
    UniqueFd null_owner;
    // /dev/null is opened when standard output or error does not go to the pipe: with output_pipe
    // set and error_to_output clear, output goes to the pipe and error to /dev/null.
    if (!spec.output_pipe || !spec.error_to_output) {
        null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        null_owner.reset(null_fd);
    }
    int child_out = spec.output_pipe ? out_write.get() : null_fd;
    int child_err = spec.output_pipe && spec.error_to_output ? out_write.get() : null_fd;

    ChildSetup setup{spec.credentials ? &*spec.credentials : nullptr};
    // GLib does not reap the child, so its pid stays valid until a child watch or kill_and_reap
    // reaps it. PATH is searched only for a bare name: "fastboot" is looked up, "./tool" is run as
    // given.
    auto flags = static_cast<GSpawnFlags>(
        G_SPAWN_DO_NOT_REAP_CHILD |
        (spec.argv[0].find('/') == std::string::npos ? G_SPAWN_SEARCH_PATH : G_SPAWN_DEFAULT) |
        (spec.input_pipe ? 0 : G_SPAWN_STDIN_FROM_DEV_NULL));
    GPid pid = 0;
    int input_fd = -1;
    GError *spawn_error = nullptr;
    gboolean started = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), envp, flags, child_setup, &setup, -1, child_out, child_err, nullptr,
        nullptr, 0, &pid, spec.input_pipe ? &input_fd : nullptr, nullptr, nullptr, &spawn_error);
    if (!started) {
        if (error != nullptr)
            *error = spawn_error->message;
        g_error_free(spawn_error);
        return child;
    }
    // Only a successful spawn fills the object, so every failure above returns one that tests
    // false.
    child.pid_ = pid;
    child.input_.reset(input_fd);
    child.output_ = std::move(out_read);
    return child;
}

// With max_ 4, pending "abcdefg\nxy" gives "abcd", then "efg\n", then nothing until end(), after
// which "xy" comes out; a run of max_ bytes without a newline is cut without waiting.
std::optional<std::string> OutputPieces::next() {
    std::size_t end = pending_.find('\n');
    std::size_t size = end == std::string::npos ? std::string::npos : end + 1;
    if (size == std::string::npos && pending_.size() < max_ && !(ended_ && !pending_.empty()))
        return std::nullopt;
    size = std::min({size, max_, pending_.size()});
    std::string piece = pending_.substr(0, size);
    pending_.erase(0, size);
    return piece;
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text = read_to_end(fd.get());
    // "PID (COMM) STATE ..." with COMM as the process chose it: the fields are counted
    // from the last ')'. The start time is field 22, the 20th after it.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(start);
        std::size_t stop = rest.find(' ');
        std::string_view value = rest.substr(0, stop);
        if (field == 22) {
            unsigned long long ticks = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
            // A field holding a non-digit, or a number too large for unsigned long long, gives no
            // result.
            if (ec != std::errc() || ptr != value.data() + value.size())
                return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(value.size());
    }
    return std::nullopt;
}

std::string command_text(const std::vector<std::string> &argv) {
    std::string text;
    for (const auto &arg : argv) {
        if (!text.empty())
            text.push_back(' ');
        text.append(arg);
    }
    return quil_printable(text);
}

// Reads 4096-byte chunks until read returns 0; an error other than EINTR ends the loop the same
// way, returning what was read so far.
std::string read_to_end(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return text;
    }
}

bool write_all(int fd, const char *data, std::size_t size) {
    if (fd < 0)
        return false;
    // SIGPIPE is held back in this thread while it writes, and one raised by a reader
    // that has gone is taken off again before it could be delivered.
    sigset_t pipe_only;
    sigset_t old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    bool ok = true;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write to a pipe with no reader leaves SIGPIPE pending on this thread; each
        // zero-timeout sigtimedwait takes one, so restoring the old mask cannot deliver it.
        if (n < 0 && errno == EPIPE) {
            struct timespec now = {0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
            }
        }
        ok = false;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ok;
}

}  // namespace quil
