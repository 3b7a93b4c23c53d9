// SPDX-License-Identifier: GPL-2.0-or-later
#include "edl_work_space.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "heap_block.h"
#include "log.h"
#include "trusted_path.h"

namespace {

// Deeper trees are not removed: each level holds a directory open.
constexpr int kMaxRemoveDepth = 64;

// Deleter for DirStream, so every return path of list_dir closes the stream.
struct DirCloser {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The names in an open directory, "." and ".." left out; with_dot_files false also
// leaves out every other name that starts with "." (as the shell's "*" does). Takes
// over fd.
bool list_dir(int fd, bool with_dot_files, std::vector<std::string> *names) {
    // fdopendir takes over fd only when it succeeds; on failure fd is closed here to keep the
    // promise that list_dir takes it over.
    DirStream dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return false;
    }
    // errno is cleared before each readdir, so that the final null entry can be told apart: errno
    // still 0 means the end of the listing, anything else a read error.
    errno = 0;
    while (struct dirent *entry = readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (!with_dot_files && name.front() == '.')
            continue;
        names->emplace_back(name);
        errno = 0;
    }
    return errno == 0;
}

// Removes name in dirfd; a directory with its content, a symbolic link as the link.
bool remove_at(int dirfd, const std::string &name, int depth) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link report itself, not its target; a name already gone counts
    // as removed.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // Anything that is not a directory, a link to a directory included, is unlinked as it stands.
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
    // Depth is 0 at the top call, so at most 64 levels are entered, each holding one descriptor
    // open.
    if (depth >= kMaxRemoveDepth) {
        QLOG_ERR("%s is nested too deep to be removed", name.c_str());
        return false;
    }
    // O_NOFOLLOW with O_DIRECTORY closes the gap after fstatat: if the name was swapped for a link
    // or a file, this open fails with ELOOP or ENOTDIR instead of entering it.
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Replaced by a link or a file since it was looked at: remove that instead.
        if (errno == ELOOP || errno == ENOTDIR)
            return unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
        return errno == ENOENT;
    }
    quil::UniqueFd dir(fd);
    std::vector<std::string> names;
    // list_dir takes over and closes the descriptor it gets, so a duplicate is handed to it while
    // dir stays open as the base for the removals below.
    int list_fd = dup(dir.get());
    if (list_fd < 0 || !list_dir(list_fd, true, &names))
        return false;
    bool ok = true;
    // Placing "&& ok" last keeps every entry tried after a failure; the directory itself is
    // removed only once all its entries went.
    for (const auto &entry : names)
        ok = remove_at(dir.get(), entry, depth + 1) && ok;
    if (!ok)
        return false;
    // ENOENT counts as success when the directory has already disappeared.
    return unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

enum class CopyResult { copied, not_regular, failed };

// Copies the regular file name of src_dir (never through a symbolic link) into a file
// of the same name created in dst_dir. A file of
// that name already in dst_dir came from an earlier step of the same copy and is
// replaced, as cp replaces it.
CopyResult copy_file_at(int src_dir, const std::string &name, int dst_dir) {
    // O_NONBLOCK keeps the open from blocking on a FIFO standing where a file was, which fstat
    // then refuses as not regular.
    int in_fd =
        openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in_fd < 0) {
        QLOG_ERR("can't open %s: %s", name.c_str(), std::strerror(errno));
        return CopyResult::failed;
    }
    quil::UniqueFd in(in_fd);
    struct stat st {};
    // The type is checked on the open descriptor, not the name, so the data read is from the very
    // file that was checked.
    if (fstat(in.get(), &st) != 0) {
        QLOG_ERR("can't stat %s: %s", name.c_str(), std::strerror(errno));
        return CopyResult::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        QLOG_ERR("%s is not a regular file, not copied", name.c_str());
        return CopyResult::not_regular;
    }
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Only the permission bits are kept; the 0777 mask drops setuid, setgid and sticky bits.
    mode_t mode = st.st_mode & 0777;
    int out_fd = openat(dst_dir, name.c_str(), kCreate, mode);
    // O_EXCL fails on an existing name; only a regular file there is unlinked and created anew,
    // while a link or directory leaves errno at EEXIST and the copy fails.
    if (out_fd < 0 && errno == EEXIST) {
        struct stat old {};
        if (fstatat(dst_dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(old.st_mode) && unlinkat(dst_dir, name.c_str(), 0) == 0)
            out_fd = openat(dst_dir, name.c_str(), kCreate, mode);
        else
            errno = EEXIST;
    }
    if (out_fd < 0) {
        QLOG_ERR("can't create %s in the work space: %s", name.c_str(), std::strerror(errno));
        return CopyResult::failed;
    }
    quil::UniqueFd out(out_fd);
    std::array<char, 16384> chunk{};
    for (;;) {
        // 0 is end of file; a read interrupted by a signal is tried again.
        ssize_t n = read(in.get(), chunk.data(), chunk.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            QLOG_ERR("can't read %s: %s", name.c_str(), std::strerror(errno));
            return CopyResult::failed;
        }
        std::size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from done until the whole
        // chunk is out.
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = write(out.get(), chunk.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                QLOG_ERR("can't write %s: %s", name.c_str(), std::strerror(errno));
                return CopyResult::failed;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    return CopyResult::copied;
}

// "cp <dir>/* <work space>": every file of dir whose name does not start with "."
// (a directory or anything else that is not a regular file is left out and makes the
// step fail after the other files were copied; an empty or missing dir fails).
bool copy_dir_files(int package, const std::string &shown, const std::string &rel, int work_space) {
    std::string why;
    // rel is opened relative to the package descriptor, not through a full path.
    quil::UniqueFd src = quil::open_dir_nofollow(package, rel, &why);
    if (!src) {
        QLOG_ERR("can't open %s: %s", shown.c_str(), why.c_str());
        return false;
    }
    std::vector<std::string> names;
    int list_fd = dup(src.get());
    if (list_fd < 0 || !list_dir(list_fd, false, &names)) {
        QLOG_ERR("can't read %s: %s", shown.c_str(), std::strerror(errno));
        return false;
    }
    if (names.empty()) {
        QLOG_ERR("no file in %s", shown.c_str());
        return false;
    }
    // Sorted so that copy order and log lines are the same from run to run.
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const auto &name : names)
        ok = copy_file_at(src.get(), name, work_space) == CopyResult::copied && ok;
    return ok;
}

std::string without_trailing_slashes(std::string path) {
    // A lone "/" is kept: "/a/b//" becomes "/a/b", "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::array<EdlCopySource, 5> edl_copy_sources(const QdlPayload &payload) {
    return {{
        {payload.ap, true, "copy ap image error", false},
        {payload.md, true, "copy md image error", true},
        {"basic_update_img", true, "copy basic image error", true},
        {"download_agent", true, "copy downagent error", false},
        {QDL_RAWPROGRAM_FILE, false, "copy rawprogram_nand_p2K_b128K.xml error", false},
    }};
}

// E.g. "/opt/x/Maincode/" gives parent "/opt/x" and name "Maincode"; "Maincode" gives parent ".";
// "/Maincode" gives parent "/".
int qdl_rmdir(const char *path) {
    const std::string target = without_trailing_slashes(path != nullptr ? path : "");
    std::string_view whole(target);
    std::size_t slash = whole.rfind('/');
    std::string_view parent_part = slash == std::string_view::npos ? std::string_view(".")
                                   : slash == 0                    ? std::string_view("/")
                                                                   : whole.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
    bool ok = false;
    // An empty name, as from "/" or "", and "." or ".." are not removed and end in the -1 path.
    if (!name.empty() && name != "." && name != "..") {
        std::string why;
        quil::UniqueFd dir = quil::open_dir_nofollow(AT_FDCWD, parent_part, &why);
        // If the parent cannot be opened, the removal still counts as done when
        // open_dir_nofollow's reason ends with " missing".
        ok = dir ? remove_at(dir.get(), name, 0) : why.ends_with(" missing");
    }
    if (!ok) {
        QLOG_CRIT("rmdir %s error", path != nullptr ? path : "");
        return -1;
    }
    return 0;
}

int copy_image(int package, const std::string &package_dir, const QdlPayload &payload,
               int work_space, const std::string &work_space_path) {
    for (const EdlCopySource &source : edl_copy_sources(payload)) {
        // package_dir ends with "/", so "ap:A1" is shown as the package directory followed by
        // "A1".
        std::string shown = package_dir + source.path;
        // Only the md and basic_update_img sources log their cp line.
        if (source.logged)
            QLOG_CRIT("cp %s/* %s", shown.c_str(), work_space_path.c_str());
        bool copied = false;
        // The loop returns at the first failing source, so later sources are not copied.
        if (source.whole_directory)
            copied = copy_dir_files(package, shown, source.path, work_space);
        else
            copied = copy_file_at(package, source.path, work_space) == CopyResult::copied;
        if (!copied) {
            QLOG_CRIT("%s", source.error);
            return -1;
        }
    }
    return 0;
}

int quillon_creat_qdl_work_space(const std::string &package_dir, const QdlPayload &payload) {
    // This path only names the work space in log lines; the work itself goes through descriptors.
    const std::string work_space = package_dir + QDL_WORK_SPACE_NAME + "/";
    std::string why;
    quil::UniqueFd package = quil::open_dir_nofollow(AT_FDCWD, package_dir, &why);
    if (!package) {
        QLOG_ERR("can't open %s: %s", package_dir.c_str(), why.c_str());
        QLOG_CRIT("mkdir error");
        QLOG_CRIT("quillon_creat_qdl_work_space error");
        return -1;
    }
    struct stat st {};
    // Any existing entry, even a link or a file, is removed; a failed removal is only logged, and
    // mkdirat then fails with EEXIST.
    if (fstatat(package.get(), QDL_WORK_SPACE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        QLOG_WARN("Directory exists.");
        if (!remove_at(package.get(), QDL_WORK_SPACE_NAME, 0))
            QLOG_CRIT("rmdir %s error", work_space.c_str());
    } else {
        QLOG_INFO("Directory does not exist.");
    }
    quil::UniqueFd ws;
    // The new directory is reopened with O_NOFOLLOW, so a link put in its place after mkdirat is
    // not followed; the logged errno comes from whichever of the two calls failed.
    if (mkdirat(package.get(), QDL_WORK_SPACE_NAME, 0700) == 0)
        ws.reset(openat(package.get(), QDL_WORK_SPACE_NAME,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!ws) {
        QLOG_ERR("mkdir %s: %s", work_space.c_str(), std::strerror(errno));
        QLOG_CRIT("mkdir error");
        QLOG_CRIT("quillon_creat_qdl_work_space error");
        return -1;
    }
    if (copy_image(package.get(), package_dir, payload, ws.get(), work_space) != 0) {
        QLOG_CRIT("copy_image error");
        QLOG_CRIT("%s", work_space.c_str());
        // The work space descriptor is closed before the half-filled directory is removed.
        ws.reset();
        if (!remove_at(package.get(), QDL_WORK_SPACE_NAME, 0))
            QLOG_CRIT("rmdir %s error", work_space.c_str());
        QLOG_CRIT("quillon_creat_qdl_work_space error");
        return -1;
    }
    return 0;
}
