// SPDX-License-Identifier: GPL-2.0-or-later
#include "helper_settings.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "flash_run.h"
#include "heap_block.h"
#include "log.h"
#include "trusted_path.h"

namespace {

// The read buffer is one byte larger than this limit, so a file that is longer than the limit
// shows up as an over-length read and is refused as a whole.
constexpr std::size_t kSettingsFileMax = 16 * 1024;
constexpr const char *kFlashGroup = "Flash";

// Holds a key's name, its inclusive range in seconds and a pointer-to-member naming the optional
// field that receives the value, so that one loop serves every key.
struct Setting {
    const char *key;
    long min;
    long max;
    std::optional<std::chrono::seconds> HelperSettings::*field;
};

// StallTimeout uses the same bounds as the --flash-stall-timeout option. For the other two keys, 0
// is accepted and 3601 is refused.
constexpr std::array<Setting, 3> kSettings = {{
    {"StallTimeout", quil::kFlashStallLimitMinSeconds, quil::kFlashStallLimitMaxSeconds,
     &HelperSettings::stall_timeout},
    {"RecoveryGrace", 0, 3600, &HelperSettings::recovery_grace},
    {"ReturnWait", 0, 3600, &HelperSettings::return_wait},
}};

struct GKeyFileFree {
    void operator()(GKeyFile *file) const noexcept { g_key_file_free(file); }
};

// Builds the location prefix of a warning. An empty key leaves out the ", key" part. Every piece
// that comes from the file goes through quil_printable, so that a control character cannot split
// the log line.
std::string where(const std::string &path, std::string_view group, std::string_view key) {
    std::string text =
        "settings file " + quil_printable(path) + ", group [" + quil_printable(group) + "]";
    if (!key.empty())
        text += ", key " + quil_printable(key);
    return text;
}

}  // namespace

// Never fails. Each problem becomes a warning, and a field stays unset unless its key parsed
// cleanly.
HelperSettings quil_parse_settings(const std::string &path, std::string_view text) {
    HelperSettings settings;
    std::unique_ptr<GKeyFile, GKeyFileFree> file(g_key_file_new());
    g_autoptr(GError) error = nullptr;
    // Text with a NUL byte is refused before GLib sees it. In that case error stays null, which is
    // why the message falls back to "a NUL byte". Either failure keeps every field unset.
    if (text.find('\0') != std::string_view::npos ||
        !g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
        settings.warnings.push_back(
            "settings file " + quil_printable(path) + " cannot be parsed (" +
            quil_printable(error != nullptr ? error->message : "a NUL byte") +
            "), the defaults are kept");
        return settings;
    }
    gsize groups_count = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(file.get(), &groups_count);
    // Only the group named Flash is read. Every other group gets a warning of its own and none of
    // its keys is looked at.
    for (gsize g = 0; groups != nullptr && g < groups_count; ++g) {
        if (std::string_view(groups[g]) != kFlashGroup) {
            settings.warnings.push_back(where(path, groups[g], "") + ": unknown group, ignored");
            continue;
        }
        gsize count = 0;
        g_auto(GStrv) keys = g_key_file_get_keys(file.get(), kFlashGroup, &count, nullptr);
        for (gsize k = 0; keys != nullptr && k < count; ++k) {
            const Setting *setting = nullptr;
            // A linear scan of the three names. A key that matches none of them leaves setting
            // null.
            for (const Setting &candidate : kSettings) {
                if (std::string_view(keys[k]) == candidate.key)
                    setting = &candidate;
            }
            if (setting == nullptr) {
                settings.warnings.push_back(where(path, kFlashGroup, keys[k]) +
                                            ": unknown key, ignored");
                continue;
            }
            g_autofree char *value =
                g_key_file_get_string(file.get(), kFlashGroup, keys[k], nullptr);
            guint64 seconds = 0;
            // Accepts only a base-10 number within min..max. For example, RecoveryGrace=3601 or
            // RecoveryGrace=abc gives a warning and keeps the field unset.
            if (value == nullptr || !g_ascii_string_to_unsigned(
                                        value, 10, static_cast<guint64>(setting->min),
                                        static_cast<guint64>(setting->max), &seconds, nullptr)) {
                settings.warnings.push_back(where(path, kFlashGroup, keys[k]) + ": bad value \"" +
                                            quil_printable(value != nullptr ? value : "") + "\" (" +
                                            std::to_string(setting->min) + ".." +
                                            std::to_string(setting->max) +
                                            " seconds), the default is kept");
                continue;
            }
            // This is the only place where a field becomes set; the pointer-to-member picks which
            // one.
            settings.*(setting->field) = std::chrono::seconds(seconds);
        }
    }
    return settings;
}

// Only an lstat failure with ENOENT gives the silent defaults. Any other lstat failure carries on,
// and the trusted opens below report it.
HelperSettings quil_read_settings(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return {};
    // Splits at the last slash. The default path gives the directory "/etc/quil-helper" and the
    // name "quil-helper.conf".
    std::string dir = path.substr(0, path.rfind('/'));
    std::string name = path.substr(path.rfind('/') + 1);
    std::string why;
    // The directory is opened first and the file through its descriptor. why holds the reason from
    // whichever open refused.
    quil::UniqueFd dir_fd = quil::open_trusted_dir(dir, &why);
    quil::UniqueFd fd;
    if (dir_fd)
        fd = quil::open_trusted_file(dir_fd.get(), dir, name, &why);
    HelperSettings refused;
    if (!fd) {
        refused.warnings.push_back("settings file " + quil_printable(path) + " refused: " + why +
                                   ", the defaults are kept");
        return refused;
    }
    // Reads at most limit + 1 bytes. A 16384-byte file gives got = 16384 and is parsed. A longer
    // file fills the buffer, gives got = 16385 and is refused.
    std::string text(kSettingsFileMax + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        // A read interrupted by a signal is retried. A read error ends the loop like end of file,
        // and the bytes read so far are parsed.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kSettingsFileMax) {
        refused.warnings.push_back("settings file " + quil_printable(path) +
                                   " is too long, the defaults are kept");
        return refused;
    }
    // Cuts off the unused zero bytes of the buffer; otherwise the NUL check in quil_parse_settings
    // would refuse every short file.
    text.resize(got);
    return quil_parse_settings(path, text);
}

// Only stall_timeout is applied here. recovery_grace and return_wait are returned for the caller
// to use. Warnings are written at Warning, so they appear only while the log level is above 3.
HelperSettings quil_load_settings() {
    HelperSettings settings = quil_read_settings();
    for (const std::string &warning : settings.warnings)
        QLOG_WARN("%s", warning.c_str());
    if (settings.stall_timeout) {
        quil::set_flash_stall_limit(*settings.stall_timeout);
        QLOG_INFO("flash stall timeout: %lld s",
                  static_cast<long long>(settings.stall_timeout->count()));
    }
    return settings;
}
