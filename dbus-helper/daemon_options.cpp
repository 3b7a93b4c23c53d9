// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon_options.h"

#include <glib.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "flash_watch.h"
#include "log.h"
#include "module_recovery.h"

namespace {

// Inclusive upper bound handed to g_ascii_string_to_unsigned, so 3600 is accepted and 3601 is not.
constexpr guint64 kMaxSeconds = 3600;

struct SecondsOption {
    std::string_view name;  // with its "--"
    // Pointer to the member this option sets, so that one loop can fill either field of
    // DbusHelperOptions through options.*field.
    std::chrono::seconds DbusHelperOptions::*field;
};

constexpr std::array<SecondsOption, 2> kOptions = {{
    {"--recovery-grace", &DbusHelperOptions::recovery_grace},
    {"--return-wait", &DbusHelperOptions::return_wait},
}};

// Accepts only a plain base-10 whole number from 0 to kMaxSeconds; "90" gives 90 s, while "3601",
// "1.5" or "" give nullopt. A null text means the flag was the last word and has no value.
std::optional<std::chrono::seconds> parse_seconds(const char *text) {
    guint64 value = 0;
    if (text == nullptr || !g_ascii_string_to_unsigned(text, 10, 0, kMaxSeconds, &value, nullptr))
        return std::nullopt;
    return std::chrono::seconds(value);
}

}  // namespace

DbusHelperOptions default_options() {
    return DbusHelperOptions{kDefaultRecoveryGrace, kDefaultReturnWait};
}

DbusHelperOptions quil_dbus_helper_options(int *argc, char **argv, DbusHelperOptions defaults) {
    DbusHelperOptions options = defaults;
    // Write index for compacting argv in place; argv[0] is never looked at and always stays.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        std::string_view arg = argv[i];
        const SecondsOption *matched = nullptr;
        const char *value = nullptr;
        for (const SecondsOption &option : kOptions) {
            if (arg == option.name) {
                matched = &option;
                // The separate-word form takes the next word whatever it is: "--return-wait -v"
                // uses "-v" as the value, and it is not kept for log_set.
                value = i + 1 < *argc ? argv[++i] : nullptr;
            } else if (arg.size() > option.name.size() && arg.starts_with(option.name) &&
                       arg[option.name.size()] == '=') {
                // The "=" form: "--return-wait=30" points value at the "30" inside the same argv
                // string. The size check above guarantees that the '=' index exists.
                matched = &option;
                value = argv[i] + option.name.size() + 1;
            }
            if (matched != nullptr)
                break;
        }
        if (matched == nullptr) {
            // Unmatched words slide down over removed ones, keeping their order.
            argv[kept++] = argv[i];
            continue;
        }
        if (std::optional<std::chrono::seconds> seconds = parse_seconds(value)) {
            options.*(matched->field) = *seconds;
        } else {
            // A copy, because a string_view is not null-terminated and %s needs a C string.
            std::string name(matched->name);
            QLOG_ERR(
                "%s needs a number of seconds from 0 to %llu, not \"%s\": the default "
                "stays",
                name.c_str(), static_cast<unsigned long long>(kMaxSeconds),
                quil_printable(value != nullptr ? value : "").c_str());
        }
    }
    // kept never exceeds the original *argc, so this writes at most where the old terminating null
    // was.
    argv[kept] = nullptr;
    *argc = kept;
    return options;
}
