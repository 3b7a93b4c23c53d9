// SPDX-License-Identifier: GPL-2.0-or-later
#include "session_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "heap_block.h"
#include "run_command.h"

namespace quil {

namespace {

// The most of a leader's environment that is read.
constexpr std::size_t kEnvironMax = 64 * 1024;
// The longest path taken for the X authority file.
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kDesktopMax = 64;

// Only ASCII digits, 1 to most of them; no sign or blank.
bool all_digits(std::string_view text, std::size_t most) {
    if (text.empty() || text.size() > most)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Splits at the first '=', so a value may itself hold '='; an entry without one is ignored. A
// later malformed value of a name empties what an earlier one set.
void take(SessionEnvironment &env, std::string_view entry) {
    std::size_t equal = entry.find('=');
    if (equal == std::string_view::npos)
        return;
    std::string_view name = entry.substr(0, equal);
    std::string_view value = entry.substr(equal + 1);
    if (name == "DISPLAY") {
        env.display = valid_display(value) ? std::string(value) : std::string();
    } else if (name == "XAUTHORITY") {
        // Only the form is checked here: absolute, at most kPathMax bytes, no line end; the file
        // itself is judged by xauthority_refusal.
        bool usable = !value.empty() && value.front() == '/' && value.size() <= kPathMax &&
                      value.find('\n') == std::string_view::npos;
        env.xauthority = usable ? std::string(value) : std::string();
    } else if (name == "XDG_CURRENT_DESKTOP") {
        env.desktop = valid_desktop(value) ? std::string(value) : std::string();
    }
}

}  // namespace

// Fields already set here win. Example: {":0", "", ""} completed from {":1", "/a", "KDE"} becomes
// {":0", "/a", "KDE"}.
void SessionEnvironment::complete_from(const SessionEnvironment &other) {
    if (display.empty())
        display = other.display;
    if (xauthority.empty())
        xauthority = other.xauthority;
    if (desktop.empty())
        desktop = other.desktop;
}

// Examples: ":0" and ":12.3" pass; ":", ":0.", "host:0" and ":12345" fail.
bool valid_display(std::string_view text) {
    if (text.size() < 2 || text.front() != ':')
        return false;
    text.remove_prefix(1);
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return all_digits(text, 4);
    return all_digits(text.substr(0, dot), 4) && all_digits(text.substr(dot + 1), 3);
}

bool valid_desktop(std::string_view text) {
    if (text.empty() || text.size() > kDesktopMax)
        return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == ':' || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A last entry without a closing NUL is still taken; empty entries between NULs have no '=' and
// are ignored.
SessionEnvironment session_environment_from(std::string_view block) {
    SessionEnvironment env;
    while (!block.empty()) {
        std::size_t end = block.find('\0');
        take(env, block.substr(0, end));
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    }
    return env;
}

SessionEnvironment session_environment_from(const std::vector<std::string> &entries) {
    SessionEnvironment env;
    for (const std::string &entry : entries)
        take(env, std::string_view(entry).substr(0, entry.find('\0')));
    return env;
}

std::optional<std::string> leader_environment(pid_t pid, uid_t uid, std::string *why) {
    // No session is led by init (nor by a pid that is none).
    if (pid <= 1) {
        *why = "no leader process";
        return std::nullopt;
    }
    std::string dir = "/proc/" + std::to_string(pid);
    // environ is later opened through this descriptor, so the file read belongs to the directory
    // whose owner is checked below.
    UniqueFd proc(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!proc || fstat(proc.get(), &st) != 0) {
        *why = dir + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Processes of root or of uid pass; any other owner is refused.
    if (st.st_uid != 0 && st.st_uid != uid) {
        *why = "process " + std::to_string(pid) + " belongs to uid " + std::to_string(st.st_uid);
        return std::nullopt;
    }
    UniqueFd file(openat(proc.get(), "environ", O_RDONLY | O_CLOEXEC));
    if (!file) {
        *why = dir + "/environ: " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    // A longer environ is cut, not refused. Example: with 63,000 bytes read, a 4096-byte read adds
    // only 2,536 (65,536 minus 63,000) and the loop ends.
    while (text.size() < kEnvironMax) {
        ssize_t n = read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = dir + "/environ: " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer.data(),
                    std::min(static_cast<std::size_t>(n), kEnvironMax - text.size()));
    }
    return text;
}

// A final line without '\n' is kept and a trailing '\n' adds no empty entry; an empty line inside
// gives an empty entry, which take ignores.
std::vector<std::string> manager_environment_entries(std::string_view output) {
    std::vector<std::string> entries;
    while (!output.empty()) {
        std::size_t end = output.find('\n');
        entries.emplace_back(output.substr(0, end));
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return entries;
}

void user_manager_environment(
    const ChildCredentials &user,
    Once<void(std::optional<std::vector<std::string>> entries, std::string why)> done) {
    ChildSpec spec;
    spec.argv = {"systemctl", "--user", "show-environment"};
    // inherit_environment is off, so the child sees only these three variables; XDG_RUNTIME_DIR is
    // how systemctl --user finds that uid's manager.
    spec.env = {"XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid), "PATH=/usr/bin:/bin",
                "LANG=C"};
    spec.inherit_environment = false;
    spec.credentials = user;
    run_argv_async(std::move(spec), kToolTimeLimit,
                   [done = std::move(done)](int status, std::string output) mutable {
                       // A status that exited_ok refuses, -1 for not started or stopped at the
                       // limit among them, and an empty output both give nullopt.
                       if (!exited_ok(status) || output.empty()) {
                           done(std::nullopt, "systemctl --user show-environment gave no answer");
                           return;
                       }
                       done(manager_environment_entries(output), std::string());
                   });
}

std::optional<std::string> xauthority_refusal(const std::string &path, uid_t uid) {
    if (path.empty() || path.front() != '/')
        return "not an absolute path";
    struct stat st {};
    // lstat, not stat, so a symbolic link is seen as itself; the checks run in order and the first
    // that fails is the reason given.
    if (lstat(path.c_str(), &st) != 0)
        return std::string(std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != uid)
        return "it belongs to uid " + std::to_string(st.st_uid);
    return std::nullopt;
}

}  // namespace quil
