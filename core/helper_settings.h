// SPDX-License-Identifier: GPL-2.0-or-later
// The administrator's settings, /etc/quil-helper/quil-helper.conf, a GLib key file:
//
//     [Flash]
//     StallTimeout=120     a flashing tool's longest silence, seconds (1..3600)
//     RecoveryGrace=30     a module left in its bootloader waits this long (0..3600)
//     ReturnWait=120       a flashed module may take this long to come back (0..3600)
//
// Read at start, only when it and its directories belong to root and are writable by
// nobody else. A command-line option wins over the file. A file that cannot be read or
// parsed, an unknown group or key, a bad value: one Warning, and that setting keeps
// its default.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *kSettingsFile = "/etc/quil-helper/quil-helper.conf";

struct HelperSettings {
    std::optional<std::chrono::seconds> stall_timeout;
    std::optional<std::chrono::seconds> recovery_grace;
    std::optional<std::chrono::seconds> return_wait;
    std::vector<std::string> warnings;
};

// The settings of a file's text (`path` is what the warnings name).
HelperSettings quil_parse_settings(const std::string &path, std::string_view text);

// The settings file, read as above; nothing set (no warning) when it is not there.
HelperSettings quil_read_settings(const std::string &path = kSettingsFile);

// quil_read_settings, its warnings logged; the stall limit of the flashing tools set
// from it (an option parsed later changes it again).
HelperSettings quil_load_settings();
