// SPDX-License-Identifier: GPL-2.0-or-later
#include "progress_dialog.h"

#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "logind.h"
#include "loop_timer.h"
#include "run_command.h"
#include "session_environment.h"

namespace {

// How long a dialog whose input has ended may take to go away.
// The most paths of one search that are looked at.
constexpr std::size_t kMaxFound = 64;
constexpr const char *kRunUser = "/run/user";
// This is the dialog's entire PATH, since its environment is built and not inherited.
constexpr const char *kDialogPath = "PATH=/usr/bin:/bin";

// found means at least one path was kept; nothing means find ran but printed no usable path;
// not_started means find is missing or its child reported -1.
enum class SearchResult { found, nothing, not_started };

// Runs one fixed search (no shell: the arguments are ours) and keeps every path it
// prints. The paths come separated by NUL: a file name holding a line end stays one.
// `done` runs from the main loop with errno set as a failed start leaves it.
void search(const std::string &dir, const char *pattern,
            quil::Once<void(SearchResult, std::vector<std::string>)> done) {
    // Even without find, the answer is posted to the main loop, so done never runs inside search.
    // ENOENT is left in errno for the caller's perror.
    if (!quil::tool_available("find")) {
        quil::run_in_main_loop([done = std::move(done)]() mutable {
            errno = ENOENT;
            done(SearchResult::not_started, {});
        });
        return;
    }
    quil::run_argv_async(
        {"find", dir, "-name", pattern, "-print0"}, quil::kToolTimeLimit,
        [done = std::move(done)](int status, std::string output) mutable {
            std::vector<std::string> found;
            // Only status -1 counts as not started, and it sets EIO. Any other status, including a
            // failing exit, still has its output parsed, so paths printed before an error are
            // kept.
            if (status == -1) {
                errno = EIO;
                done(SearchResult::not_started, std::move(found));
                return;
            }
            std::string_view text(output);
            // Splitting on NUL turns "a\0b\0" into "a" and "b". Empty pieces from doubled NULs are
            // skipped, and a final piece without a NUL is still kept because npos consumes the
            // rest. At most 64 paths are kept.
            while (!text.empty() && found.size() < kMaxFound) {
                std::size_t end = text.find('\0');
                std::string_view path = text.substr(0, end);
                if (!path.empty())
                    found.emplace_back(path);
                text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            }
            SearchResult result = found.empty() ? SearchResult::nothing : SearchResult::found;
            done(result, std::move(found));
        });
}

struct PasswdEntry {
    gid_t gid;
    std::string name;
    std::string home;
};

std::optional<PasswdEntry> passwd_entry(uid_t uid) {
    // getpwuid_r fills its strings into this 16 KiB buffer. An entry that does not fit fails like
    // an unknown uid. The fields are copied into std::string before the buffer goes.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return PasswdEntry{found->pw_gid, found->pw_name, found->pw_dir};
}

// For example, {1000, 1001} gives "1000, 1001".
std::string uid_list(const std::vector<uid_t> &uids) {
    std::string text;
    for (uid_t uid : uids)
        text += (text.empty() ? "" : ", ") + std::to_string(uid);
    return text;
}

}  // namespace

namespace {

// The searches for an X authority file, in their order, with the lines each one's
// failure has always written.
struct AuthoritySearch {
    const char *pattern;
    // The not_started text goes to perror, and the open_error and read_error texts go to the error
    // log.
    const char *not_started;  // perror
    const char *open_error;
    const char *read_error;
};
// The order matters: the Xwayland pattern is tried first and "Xauthority" only after it finds
// nothing.
constexpr std::array<AuthoritySearch, 2> kAuthoritySearches = {{
    {".mutter-Xwaylandauth*", "get_zenity_environment_variable error",
     "open zenity_environment_variable error", "read zenity_environment_variable error"},
    {"Xauthority", "get_zenity_environment_variable_x11 error",
     "open get_zenity_environment_variable_x11 error",
     "read zenity_environment_variable_x11 error"},
}};

// Runs the searches from `step` on until one finds a file or could not be started.
void search_authority(std::string dir, std::size_t step,
                      quil::Once<void(int, std::vector<std::string>)> done) {
    // Once every search has found nothing, done gets -1 and no paths.
    if (step == kAuthoritySearches.size()) {
        done(-1, {});
        return;
    }
    const AuthoritySearch &which = kAuthoritySearches[step];
    // which refers into the static kAuthoritySearches, so it still exists when the callback runs
    // later. dir is copied because the next step needs it after this frame has returned.
    search(dir, which.pattern,
           [dir, step, &which, done = std::move(done)](SearchResult result,
                                                       std::vector<std::string> found) mutable {
               switch (result) {
                   case SearchResult::found:
                       done(0, std::move(found));
                       return;
                   case SearchResult::not_started:
                       // A search that could not start ends the whole chain with -1, and the
                       // remaining searches are not tried. perror reports the errno that search
                       // set (ENOENT or EIO).
                       std::perror(which.not_started);
                       QLOG_ERR("%s", which.open_error);
                       done(-1, {});
                       return;
                   case SearchResult::nothing:
                       break;
               }
               QLOG_ERR("%s", which.read_error);
               // The next search starts from inside the callback, on the main loop, so the
               // recursion never nests deeper than the two searches.
               search_authority(std::move(dir), step + 1, std::move(done));
           });
}

}  // namespace

void quillon_get_zenity_environment_variable(const std::string &dir,
                                             quil::Once<void(int, std::vector<std::string>)> done) {
    search_authority(dir, 0, std::move(done));
}

// With uid, files of other owners are skipped and owners stays empty, so several_users cannot
// happen. Without uid, every file that lstat accepts adds its owner, even root and non-regular
// files. So files of 1000 and 0 give several_users, although root's file could never be chosen.
// Files that lstat fails on are ignored.
XauthorityChoice quil_progress_dialog_choose(const std::vector<std::string> &found,
                                             std::optional<uid_t> uid) {
    XauthorityChoice choice{XauthorityChoice::Verdict::none, 0, {}};
    std::vector<uid_t> owners;
    for (const std::string &path : found) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (uid) {
            if (st.st_uid != *uid)
                continue;
        } else if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
            owners.push_back(st.st_uid);
        }
        // Only the first regular file not owned by root is kept. A link, as lstat sees it, is
        // never chosen.
        if (choice.path.empty() && S_ISREG(st.st_mode) && st.st_uid != 0) {
            choice.uid = st.st_uid;
            choice.path = path;
        }
    }
    if (owners.size() > 1) {
        choice.verdict = XauthorityChoice::Verdict::several_users;
        choice.path.clear();
        choice.uid = 0;
        return choice;
    }
    // Verdict none remains when no regular, non-root file matched.
    if (!choice.path.empty())
        choice.verdict = XauthorityChoice::Verdict::chosen;
    return choice;
}

namespace {

// The user's credentials: the passwd entry's group and the user's groups.
quil::ChildCredentials credentials_of(uid_t uid, const PasswdEntry &entry) {
    quil::ChildCredentials credentials{uid, entry.gid, {}};
    // getgrouplist gets 64 slots. If it returns -1, for example when the user is in more groups
    // than that, the credentials keep an empty group list beside the primary gid.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(entry.name.c_str(), entry.gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<std::size_t>(count));
        credentials.groups = std::move(groups);
    }
    return credentials;
}

// What is learnt of the person at the laptop on the way to the dialog's user.
struct Lookup {
    // uid is set only when logind named the user. dir is then narrowed to that user's run
    // directory. display and desktop keep their defaults on the path without logind.
    quil::SeatUser seat;
    std::optional<uid_t> uid;
    std::string dir = kRunUser;
    std::string display = ":0";
    std::string desktop = "ubuntu:GNOME";
    std::string named;  // the X authority file the session named
    quil::SessionEnvironment env;
    // done is the wrapper built in quil_progress_dialog_user_async. Each step moves the Lookup on
    // to the next step, and every path ends by calling done once.
    quil::Once<void(std::optional<DialogUser>)> done;
};
using LookupRef = std::unique_ptr<Lookup>;

void find_xauthority(LookupRef lookup);
void session_display_told(LookupRef lookup);

// What the active session on seat0 tells of its display: logind's Display, then the
// session's environment (its leader's, completed from the user's systemd manager's).
// No dialog, with one log line, when it has no X display or names an X authority file
// that is not the user's.
void session_display(LookupRef lookup) {
    const quil::SeatUser &seat = lookup->seat;
    if (seat.type != "x11" && seat.type != "wayland") {
        QLOG_ERR("the active session on seat0 is of type \"%s\", no display: no dialog!",
                 quil_printable(seat.type).c_str());
        lookup->done(std::nullopt);
        return;
    }
    std::string why;
    if (std::optional<std::string> block = quil::leader_environment(seat.leader, seat.uid, &why))
        lookup->env = quil::session_environment_from(*block);
    else
        QLOG_DEBUG("session leader's environment not read: %s", quil_printable(why).c_str());
    // Asked as the user, who must have a passwd entry (looked at again for the dialog).
    std::optional<PasswdEntry> entry = passwd_entry(seat.uid);
    // The user's systemd manager is asked only when the passwd entry exists, the leader's
    // environment is incomplete, and either logind's display is unusable or no X authority file
    // was named. The Lookup moves into the callback, which continues the chain.
    if (entry && !lookup->env.complete() &&
        (!quil::valid_display(seat.display) || lookup->env.xauthority.empty())) {
        quil::ChildCredentials credentials = credentials_of(seat.uid, *entry);
        quil::user_manager_environment(
            credentials,
            [lookup = std::move(lookup)](std::optional<std::vector<std::string>> entries,
                                         std::string why) mutable {
                if (entries)
                    lookup->env.complete_from(quil::session_environment_from(*entries));
                else
                    QLOG_DEBUG("user manager's environment not read: %s",
                               quil_printable(why).c_str());
                session_display_told(std::move(lookup));
            });
        return;
    }
    session_display_told(std::move(lookup));
}

void session_display_told(LookupRef lookup) {
    const quil::SeatUser &seat = lookup->seat;
    const quil::SessionEnvironment &env = lookup->env;
    // logind's Display is preferred when valid. For example, an empty Display with DISPLAY ":1" in
    // the environment gives ":1".
    lookup->display = quil::valid_display(seat.display) ? seat.display : env.display;
    if (lookup->display.empty()) {
        QLOG_ERR("the %s session on seat0 tells no X display, no dialog!", seat.type.c_str());
        lookup->done(std::nullopt);
        return;
    }
    // A file named by the session is checked against the seat's uid before use. With no file
    // named, the search under dir follows.
    if (!env.xauthority.empty()) {
        if (std::optional<std::string> refused =
                quil::xauthority_refusal(env.xauthority, seat.uid)) {
            QLOG_ERR("X authority file %s of the session refused (%s), no dialog!",
                     quil_printable(env.xauthority).c_str(), quil_printable(*refused).c_str());
            lookup->done(std::nullopt);
            return;
        }
    }
    lookup->named = env.xauthority;
    // The session's XDG_CURRENT_DESKTOP wins, then logind's desktop if valid. Otherwise the name
    // is empty, which later leaves XDG_CURRENT_DESKTOP out, replacing the default.
    lookup->desktop = !env.desktop.empty()                ? env.desktop
                      : quil::valid_desktop(seat.desktop) ? seat.desktop
                                                          : std::string();
    find_xauthority(std::move(lookup));
}

// The user whose X authority file was found.
void xauthority_found(LookupRef lookup, const std::vector<std::string> &found) {
    // The named file also passes through the choice. With logind's uid set, it must be a regular
    // file owned by that uid.
    XauthorityChoice choice = quil_progress_dialog_choose(found, lookup->uid);
    if (choice.verdict == XauthorityChoice::Verdict::several_users) {
        // The owners are gathered again only for the log line, since the choice does not return
        // them.
        std::vector<uid_t> owners;
        for (const std::string &path : found) {
            struct stat st {};
            if (lstat(path.c_str(), &st) == 0 &&
                std::find(owners.begin(), owners.end(), st.st_uid) == owners.end())
                owners.push_back(st.st_uid);
        }
        QLOG_ERR(
            "X authority files of several users (uids %s) under %s and no logind to tell "
            "who is at the laptop, no dialog!",
            uid_list(owners).c_str(), kRunUser);
        lookup->done(std::nullopt);
        return;
    }
    if (choice.verdict == XauthorityChoice::Verdict::none) {
        QLOG_ERR("no X authority file of a desktop user under %s, no dialog!", lookup->dir.c_str());
        lookup->done(std::nullopt);
        return;
    }
    // The passwd entry is read again for the chosen uid, to build credentials, name and home.
    std::optional<PasswdEntry> entry = passwd_entry(choice.uid);
    if (!entry) {
        QLOG_ERR("uid %u has no passwd entry, no dialog!", static_cast<unsigned>(choice.uid));
        lookup->done(std::nullopt);
        return;
    }
    lookup->done(DialogUser{credentials_of(choice.uid, *entry), entry->name, entry->home,
                            choice.path, lookup->display, lookup->desktop});
}

void find_xauthority(LookupRef lookup) {
    // A file the session named replaces both searches.
    if (!lookup->named.empty()) {
        std::vector<std::string> found = {lookup->named};
        xauthority_found(std::move(lookup), found);
        return;
    }
    // dir is copied first because the lambda that moves lookup is built in the same call as the
    // dir argument, and argument order is unspecified.
    std::string dir = lookup->dir;
    quillon_get_zenity_environment_variable(
        dir, [lookup = std::move(lookup)](int result, std::vector<std::string> found) mutable {
            // -1 means either that every search found nothing or that one could not start.
            if (result != 0) {
                QLOG_ERR("get zenity_environment_variable path error");
                lookup->done(std::nullopt);
                return;
            }
            xauthority_found(std::move(lookup), found);
        });
}

}  // namespace

void quil_progress_dialog_user_async(quil::Once<void(std::optional<DialogUser>)> done) {
    auto lookup = std::make_unique<Lookup>();
    // Every answer reaches `done` from the main loop, never from within this call.
    lookup->done = [done = std::move(done)](std::optional<DialogUser> user) mutable {
        quil::run_in_main_loop(
            [done = std::move(done), user = std::move(user)]() mutable { done(std::move(user)); });
    };
    // The logind questions block here, the one blocking step.
    lookup->seat = quil::logind_seat0_user();
    const quil::SeatUser &seat = lookup->seat;
    switch (seat.answer) {
        case quil::SeatUser::Answer::user:
            lookup->uid = seat.uid;
            // For example, uid 1000 narrows the search to "/run/user/1000".
            lookup->dir = std::string(kRunUser) + "/" + std::to_string(seat.uid);
            session_display(std::move(lookup));
            return;
        case quil::SeatUser::Answer::nobody:
            QLOG_ERR("nobody at the laptop (%s), no dialog!", quil_printable(seat.reason).c_str());
            lookup->done(std::nullopt);
            return;
        case quil::SeatUser::Answer::no_logind:
            QLOG_DEBUG("logind not asked who is at the laptop (%s): looking under %s",
                       quil_printable(seat.reason).c_str(), kRunUser);
            // Without logind, session_display is skipped. The display stays ":0", the desktop
            // keeps its default, and uid stays empty, so the files must all belong to one user.
            break;
    }
    find_xauthority(std::move(lookup));
}

std::vector<std::string> quil_progress_dialog_environment(const DialogUser &user,
                                                          const char *lang) {
    // DISPLAY comes first, then XDG_CURRENT_DESKTOP only when the desktop is named, then the fixed
    // five, then LANG last when given.
    std::vector<std::string> env = {"DISPLAY=" + user.display};
    if (!user.desktop.empty())
        env.push_back("XDG_CURRENT_DESKTOP=" + user.desktop);
    for (std::string entry :
         {"XAUTHORITY=" + user.xauthority, "HOME=" + user.home, "USER=" + user.name,
          "LOGNAME=" + user.name, std::string(kDialogPath)})
        env.push_back(std::move(entry));
    if (lang != nullptr)
        env.push_back(std::string("LANG=") + lang);
    return env;
}

std::vector<std::string> quil_progress_dialog_argv(int percentage) {
    // --auto-close makes the dialog close itself at 100, and --no-cancel removes its cancel
    // button. For example, percentage 0 gives "--percentage=0".
    return {PROGRESS_DIALOG_TOOL,
            "--progress",
            std::string("--text=") + PROGRESS_DIALOG_INITIAL_LABEL,
            "--percentage=" + std::to_string(percentage),
            "--auto-close",
            "--no-cancel",
            "--width=600",
            std::string("--title=") + PROGRESS_DIALOG_TITLE};
}

std::string quil_progress_dialog_percentage_line(int percentage) {
    // For example, 42 gives "42\n".
    return std::to_string(percentage) + "\n";
}

ProgressDialog quil_progress_dialog_open(const DialogUser &user, int percentage) {
    quil::ChildSpec spec;
    spec.argv = quil_progress_dialog_argv(percentage);
    // LANG comes from the daemon's own environment, and an unset LANG is left out. The child
    // inherits nothing, gets an input pipe and runs with the user's credentials.
    spec.env = quil_progress_dialog_environment(user, std::getenv("LANG"));
    spec.inherit_environment = false;
    spec.input_pipe = true;
    spec.credentials = user.credentials;
    std::string error;
    quil::ChildProcess child = quil::ChildProcess::start(spec, &error);
    if (!child) {
        QLOG_ERR("can't start %s: %s", PROGRESS_DIALOG_TOOL, error.c_str());
        // An empty dialog ignores every write and flush, because child_ is empty.
        return {};
    }
    return ProgressDialog(std::move(child));
}

// A dialog still open here was never closed by its flash (the daemon ends): its input
// ends and it goes with its child (killed, reaped).
ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::write(std::string_view line) {
    // write only buffers. Nothing reaches the dialog until flush, and lines after the dialog has
    // gone are dropped.
    if (child_ && !gone_)
        pending_.append(line);
}

void ProgressDialog::flush() {
    if (!child_ || gone_ || pending_.empty())
        return;
    // The whole buffer goes in one write_all. On failure the dialog is marked gone for good.
    if (!quil::write_all(child_.input_fd(), pending_.data(), pending_.size())) {
        // Closed window, display gone, or auto-closed at 100: the flash goes on.
        QLOG_DEBUG("progress dialog has gone, further lines dropped");
        gone_ = true;
    }
    // The buffer is cleared whether or not the write worked, so lines that failed are never sent
    // again.
    pending_.clear();
}

quil::ChildProcess ProgressDialog::end_input() {
    // Closing the input lets the dialog see its input end. Lines not yet flushed are discarded, so
    // callers flush first.
    child_.close_input();
    pending_.clear();
    return std::move(child_);
}

void quil_progress_dialog_set_percentage(ProgressDialog &dialog, int percentage) {
    // A percentage only queues here, and it reaches the dialog on the next flush.
    dialog.write(quil_progress_dialog_percentage_line(percentage));
}

void quil_progress_dialog_set_text(ProgressDialog &dialog, std::string_view line) {
    // The line is passed as it is. Like the label constants, it needs its leading "#" and trailing
    // newline from the caller.
    dialog.write(line);
}

void quil_progress_dialog_flush(ProgressDialog &dialog) {
    dialog.flush();
}
