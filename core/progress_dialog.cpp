// SPDX-License-Identifier: GPL-2.0-or-later
#include "progress_dialog.h"

#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "logind.h"
#include "run_command.h"
#include "session_environment.h"

namespace {

// How long a dialog whose input has ended may take to go away.
// The most paths of one search that are looked at.
constexpr std::size_t kMaxFound = 64;
constexpr const char *kRunUser = "/run/user";
constexpr const char *kDialogPath = "PATH=/usr/bin:/bin";

enum class SearchResult { found, nothing, not_started };

// Runs one fixed search (no shell: the arguments are ours) and keeps every path it
// prints. The paths come separated by NUL: a file name holding a line end stays one.
SearchResult search(const std::string &dir, const char *pattern, std::vector<std::string> &found) {
    found.clear();
    if (!quil::tool_available("find")) {
        errno = ENOENT;
        return SearchResult::not_started;
    }
    std::string output;
    if (quil::run_argv({"find", dir, "-name", pattern, "-print0"}, &output) == -1) {
        errno = EIO;
        return SearchResult::not_started;
    }
    std::string_view text(output);
    while (!text.empty() && found.size() < kMaxFound) {
        std::size_t end = text.find('\0');
        std::string_view path = text.substr(0, end);
        if (!path.empty())
            found.emplace_back(path);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return found.empty() ? SearchResult::nothing : SearchResult::found;
}

struct PasswdEntry {
    gid_t gid;
    std::string name;
    std::string home;
};

std::optional<PasswdEntry> passwd_entry(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return PasswdEntry{found->pw_gid, found->pw_name, found->pw_dir};
}

std::string uid_list(const std::vector<uid_t> &uids) {
    std::string text;
    for (uid_t uid : uids)
        text += (text.empty() ? "" : ", ") + std::to_string(uid);
    return text;
}

}  // namespace

int quillon_get_zenity_environment_variable(const std::string &dir,
                                            std::vector<std::string> &found) {
    switch (search(dir, ".mutter-Xwaylandauth*", found)) {
        case SearchResult::found:
            return 0;
        case SearchResult::not_started:
            std::perror("get_zenity_environment_variable error");
            QLOG_ERR("open zenity_environment_variable error");
            return -1;
        case SearchResult::nothing:
            break;
    }
    QLOG_ERR("read zenity_environment_variable error");
    switch (search(dir, "Xauthority", found)) {
        case SearchResult::found:
            return 0;
        case SearchResult::not_started:
            std::perror("get_zenity_environment_variable_x11 error");
            QLOG_ERR("open get_zenity_environment_variable_x11 error");
            return -1;
        case SearchResult::nothing:
            break;
    }
    QLOG_ERR("read zenity_environment_variable_x11 error");
    return -1;
}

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
    if (!choice.path.empty())
        choice.verdict = XauthorityChoice::Verdict::chosen;
    return choice;
}

namespace {

// The user's credentials: the passwd entry's group and the user's groups.
quil::ChildCredentials credentials_of(uid_t uid, const PasswdEntry &entry) {
    quil::ChildCredentials credentials{uid, entry.gid, {}};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(entry.name.c_str(), entry.gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<std::size_t>(count));
        credentials.groups = std::move(groups);
    }
    return credentials;
}

// What the active session on seat0 tells of its display: logind's Display, then the
// session's environment (its leader's, completed from the user's systemd manager's).
// False, with one log line, when it has no X display or names an X authority file that
// is not the user's.
bool session_display(const quil::SeatUser &seat, std::string *display, std::string *xauthority,
                     std::string *desktop) {
    if (seat.type != "x11" && seat.type != "wayland") {
        QLOG_ERR("the active session on seat0 is of type \"%s\", no display: no dialog!",
                 quil_printable(seat.type).c_str());
        return false;
    }
    quil::SessionEnvironment env;
    std::string why;
    if (std::optional<std::string> block = quil::leader_environment(seat.leader, seat.uid, &why))
        env = quil::session_environment_from(*block);
    else
        QLOG_DEBUG("session leader's environment not read: %s", quil_printable(why).c_str());
    // Asked as the user, who must have a passwd entry (looked at again for the dialog).
    std::optional<PasswdEntry> entry = passwd_entry(seat.uid);
    if (entry && !env.complete() &&
        (!quil::valid_display(seat.display) || env.xauthority.empty())) {
        if (auto entries = quil::user_manager_environment(credentials_of(seat.uid, *entry), &why))
            env.complete_from(quil::session_environment_from(*entries));
        else
            QLOG_DEBUG("user manager's environment not read: %s", quil_printable(why).c_str());
    }
    *display = quil::valid_display(seat.display) ? seat.display : env.display;
    if (display->empty()) {
        QLOG_ERR("the %s session on seat0 tells no X display, no dialog!", seat.type.c_str());
        return false;
    }
    if (!env.xauthority.empty()) {
        if (std::optional<std::string> refused =
                quil::xauthority_refusal(env.xauthority, seat.uid)) {
            QLOG_ERR("X authority file %s of the session refused (%s), no dialog!",
                     quil_printable(env.xauthority).c_str(), quil_printable(*refused).c_str());
            return false;
        }
    }
    *xauthority = env.xauthority;
    *desktop = !env.desktop.empty()                ? env.desktop
               : quil::valid_desktop(seat.desktop) ? seat.desktop
                                                   : std::string();
    return true;
}

}  // namespace

std::optional<DialogUser> quil_progress_dialog_user() {
    quil::SeatUser seat = quil::logind_seat0_user();
    std::optional<uid_t> uid;
    std::string dir = kRunUser;
    std::string display = ":0";
    std::string desktop = "ubuntu:GNOME";
    std::string named;  // the X authority file the session named
    switch (seat.answer) {
        case quil::SeatUser::Answer::user:
            uid = seat.uid;
            dir = std::string(kRunUser) + "/" + std::to_string(seat.uid);
            if (!session_display(seat, &display, &named, &desktop))
                return std::nullopt;
            break;
        case quil::SeatUser::Answer::nobody:
            QLOG_ERR("nobody at the laptop (%s), no dialog!", quil_printable(seat.reason).c_str());
            return std::nullopt;
        case quil::SeatUser::Answer::no_logind:
            QLOG_DEBUG("logind not asked who is at the laptop (%s): looking under %s",
                       quil_printable(seat.reason).c_str(), kRunUser);
            break;
    }
    std::vector<std::string> found;
    if (!named.empty()) {
        found.push_back(named);
    } else if (quillon_get_zenity_environment_variable(dir, found) != 0) {
        QLOG_ERR("get zenity_environment_variable path error");
        return std::nullopt;
    }
    XauthorityChoice choice = quil_progress_dialog_choose(found, uid);
    if (choice.verdict == XauthorityChoice::Verdict::several_users) {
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
        return std::nullopt;
    }
    if (choice.verdict == XauthorityChoice::Verdict::none) {
        QLOG_ERR("no X authority file of a desktop user under %s, no dialog!", dir.c_str());
        return std::nullopt;
    }
    std::optional<PasswdEntry> entry = passwd_entry(choice.uid);
    if (!entry) {
        QLOG_ERR("uid %u has no passwd entry, no dialog!", static_cast<unsigned>(choice.uid));
        return std::nullopt;
    }
    return DialogUser{credentials_of(choice.uid, *entry),
                      entry->name,
                      entry->home,
                      choice.path,
                      display,
                      desktop};
}

std::vector<std::string> quil_progress_dialog_environment(const DialogUser &user,
                                                          const char *lang) {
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
    return std::to_string(percentage) + "\n";
}

ProgressDialog quil_progress_dialog_open(const DialogUser &user, int percentage) {
    quil::ChildSpec spec;
    spec.argv = quil_progress_dialog_argv(percentage);
    spec.env = quil_progress_dialog_environment(user, std::getenv("LANG"));
    spec.inherit_environment = false;
    spec.input_pipe = true;
    spec.credentials = user.credentials;
    std::string error;
    quil::ChildProcess child = quil::ChildProcess::start(spec, &error);
    if (!child) {
        QLOG_ERR("can't start %s: %s", PROGRESS_DIALOG_TOOL, error.c_str());
        return {};
    }
    return ProgressDialog(std::move(child));
}

ProgressDialog::~ProgressDialog() {
    close();
}

void ProgressDialog::write(std::string_view line) {
    if (child_ && !gone_)
        pending_.append(line);
}

void ProgressDialog::flush() {
    if (!child_ || gone_ || pending_.empty())
        return;
    if (!quil::write_all(child_.input_fd(), pending_.data(), pending_.size())) {
        // Closed window, display gone, or auto-closed at 100: the flash goes on.
        QLOG_DEBUG("progress dialog has gone, further lines dropped");
        gone_ = true;
    }
    pending_.clear();
}

int ProgressDialog::close() {
    if (!child_)
        return -1;
    child_.close_input();
    pending_.clear();
    int status = child_.wait_or_stop(kProgressDialogCloseGrace);
    child_ = quil::ChildProcess();
    return status;
}

quil::ChildProcess ProgressDialog::end_input() {
    child_.close_input();
    pending_.clear();
    return std::move(child_);
}

void quil_progress_dialog_set_percentage(ProgressDialog &dialog, int percentage) {
    dialog.write(quil_progress_dialog_percentage_line(percentage));
}

void quil_progress_dialog_set_text(ProgressDialog &dialog, std::string_view line) {
    dialog.write(line);
}

void quil_progress_dialog_flush(ProgressDialog &dialog) {
    dialog.flush();
}

int quil_progress_dialog_close(ProgressDialog &dialog) {
    return dialog.close();
}
