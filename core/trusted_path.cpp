// SPDX-License-Identifier: GPL-2.0-or-later
#include "trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quil {

namespace {

// How much ownership_failure demands of one opened object; the walk gives each directory one of
// these.
enum class Trust {
    none,      // only no symbolic link
    ancestor,  // root's, and not writable by group or others unless sticky
    strict,    // root's, and not writable by group or others
};

// The components of a path, "." and empty ones left out; false when one is "..".
bool split(std::string_view path, std::vector<std::string_view> *parts) {
    // Empty and "." components vanish, so "/a//./b/" gives {a, b}; any ".." refuses the whole
    // path. The parts point into path.
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        parts->push_back(part);
    }
    return true;
}

// Why `name` in dir could not be opened as asked, from what is there instead.
std::string open_failure(int dir, const std::string &name, const std::string &shown, int error,
                         bool want_directory) {
    struct stat st {};
    // The entry is looked at again without following links, so a link or a non-directory is named
    // as such rather than by the open's error text.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return shown + " is a symbolic link";
        if (want_directory && !S_ISDIR(st.st_mode))
            return shown + " is not a directory";
    } else if (errno == ENOENT || error == ENOENT) {
        return shown + " missing";
    }
    if (error == ENOENT)
        return shown + " missing";
    return shown + " is not readable (" + std::strerror(error) + ")";
}

// Empty when the opened object may be trusted as asked.
std::string ownership_failure(int fd, const std::string &shown, Trust trust) {
    if (trust == Trust::none)
        return {};
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return shown + " is not readable (" + std::strerror(errno) + ")";
    if (st.st_uid != 0)
        return shown + " is not owned by root";
    // Sticky counts only for a directory and only at ancestor level: a root-owned directory of
    // mode 1777 passes as an ancestor but fails strict.
    bool sticky = (st.st_mode & S_ISVTX) != 0 && S_ISDIR(st.st_mode);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(trust == Trust::ancestor && sticky))
        return shown + " is writable by group or others";
    return {};
}

// Opens the directories of `parts` from `at`, the last with `last`, the others with
// `above`; `shown` grows with each.
UniqueFd walk(int at, std::string shown, const std::vector<std::string_view> &parts, Trust above,
              Trust last, std::string *why) {
    // A duplicate, so the caller's descriptor stays its own; with no parts the start directory
    // itself is checked at `last`, otherwise at `above`.
    UniqueFd current(fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        *why = shown + " is not readable (" + std::strerror(errno) + ")";
        return {};
    }
    if (std::string failure = ownership_failure(current.get(), shown, parts.empty() ? last : above);
        !failure.empty()) {
        *why = failure;
        return {};
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string name(parts[i]);
        shown = path_join(shown, name);
        // O_NOFOLLOW and O_DIRECTORY make every component a real directory: no link is followed
        // below the start.
        int fd =
            openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            *why = open_failure(current.get(), name, shown, errno, true);
            return {};
        }
        current.reset(fd);
        Trust trust = i + 1 == parts.size() ? last : above;
        if (std::string failure = ownership_failure(current.get(), shown, trust);
            !failure.empty()) {
            *why = failure;
            return {};
        }
    }
    return current;
}

UniqueFd open_root() {
    return UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

// Example: "/" and "etc" give "/etc", "." and "a" give "./a", an empty dir and "a" give "/a".
std::string path_join(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (joined.empty() || joined.back() != '/')
        joined.push_back('/');
    joined.append(name);
    return joined;
}

UniqueFd open_dir_nofollow(int at, std::string_view path, std::string *why) {
    std::vector<std::string_view> parts;
    if (!split(path, &parts)) {
        *why = std::string(path) + " holds \"..\"";
        return {};
    }
    bool absolute = !path.empty() && path.front() == '/';
    UniqueFd root;
    // An absolute path starts at / and ignores at; root stays open until walk has made its own
    // duplicate.
    if (absolute) {
        root = open_root();
        at = root.get();
    }
    // No ownership is checked; an empty path yields a duplicate of the start.
    return walk(at, absolute ? "/" : ".", parts, Trust::none, Trust::none, why);
}

UniqueFd open_trusted_dir(std::string_view path, std::string *why) {
    std::vector<std::string_view> parts;
    if (path.empty() || path.front() != '/' || !split(path, &parts)) {
        *why = std::string(path) + " is not an absolute path without \"..\"";
        return {};
    }
    UniqueFd root = open_root();
    if (!root) {
        *why = std::string("/ is not readable (") + std::strerror(errno) + ")";
        return {};
    }
    // Every directory above the last is checked as an ancestor, / included, and the last as
    // strict. Example: for /run/x, / and /run may be group- or other-writable only if sticky, x
    // not at all.
    return walk(root.get(), "/", parts, Trust::ancestor, Trust::strict, why);
}

UniqueFd open_trusted_subdir(int dir, std::string_view shown, std::string_view rel,
                             std::string *why) {
    std::vector<std::string_view> parts;
    if (!split(rel, &parts)) {
        *why = path_join(shown, rel) + " holds \"..\"";
        return {};
    }
    // The start directory dir is checked strictly as well, since walk checks where it starts.
    return walk(dir, std::string(shown), parts, Trust::strict, Trust::strict, why);
}

UniqueFd open_trusted_file(int dir, std::string_view shown, std::string_view rel,
                           std::string *why) {
    std::vector<std::string_view> parts;
    // A rel that is empty or only "." and slashes names no file.
    if (!split(rel, &parts) || parts.empty()) {
        *why = path_join(shown, rel) + " is no file name";
        return {};
    }
    std::string_view file = parts.back();
    parts.pop_back();
    UniqueFd parent = walk(dir, std::string(shown), parts, Trust::strict, Trust::strict, why);
    if (!parent)
        return {};
    // The shown name is rebuilt from the split parts, so messages give the path without "." or
    // doubled slashes.
    std::string shown_file = std::string(shown);
    for (std::string_view part : parts)
        shown_file = path_join(shown_file, part);
    shown_file = path_join(shown_file, file);
    std::string name(file);
    // O_NONBLOCK keeps a FIFO in place of the file from blocking the open; O_NOFOLLOW refuses a
    // link as the last component.
    UniqueFd fd(openat(parent.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *why = open_failure(parent.get(), name, shown_file, errno, false);
        return {};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = shown_file + " is not a regular file";
        return {};
    }
    // The file itself must be a regular file of root's, writable by no group or other.
    if (std::string failure = ownership_failure(fd.get(), shown_file, Trust::strict);
        !failure.empty()) {
        *why = failure;
        return {};
    }
    return fd;
}

}  // namespace quil
