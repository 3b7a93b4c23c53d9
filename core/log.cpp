// SPDX-License-Identifier: GPL-2.0-or-later
#include "log.h"

#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "flash_run.h"

namespace {

// With 6, Info lines are written (6 > 5) but Debug lines are not (6 > 6 fails). Level 7 enables
// Debug.
int g_debug_level = 6;

}  // namespace

int quil_log_level() {
    return g_debug_level;
}

void quil_set_log_level(int level) {
    g_debug_level = level;
}

const char quil_usage_text[] =
    " -v                     --force                      print  version\n"
    " -d <debug level:xx>    --debug <debug:num>          LOG Debug\n"
    " -l <id:file path>      --Level <Level:string>       Level for bin\n"
    "\n"
    "Example: \n"
    "./quil_flash -v -d -l 7\n";

// Pins the usage text's length, so any edit to the text must update this count.
static_assert(sizeof(quil_usage_text) - 1 == 233, "usage text is 233 bytes");

void quil_log_open(const char *identity) {
    openlog(identity, LOG_CONS | LOG_PID, LOG_USER);
}

namespace {

// Accepts 0..7. For example, "9" or an overflowing number leaves the level unchanged. The closing
// line is logged in every case and shows the level that results.
void apply_log_level(const char *arg) {
    // "--loglevel" without "=value" supplies no text: it is reported like any other
    // invalid value and the level stays.
    const char *text = arg != nullptr ? arg : "";
    long value = -1;
    if (arg != nullptr) {
        char *end = nullptr;
        errno = 0;
        value = std::strtol(arg, &end, 10);
        if (errno != 0)
            value = -1;
    }
    if (arg != nullptr && value >= 0 && value <= 7) {
        g_debug_level = static_cast<int>(value);
    } else {
        QLOG_ERR("log level is invalue :%s", text);
    }
    QLOG_ERR("log level is :%s,g_debug_level: %d", text, g_debug_level);
}

// --flash-stall-timeout=SECONDS: an invalid value is reported and the limit stays.
void apply_flash_stall_timeout(const char *arg) {
    const char *text = arg != nullptr ? arg : "";
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Strict: an empty value, trailing characters such as "120s", an overflow, or a value outside
    // the stall limits is refused, and the current limit stays.
    if (*text == '\0' || *end != '\0' || errno != 0 || value < quil::kFlashStallLimitMinSeconds ||
        value > quil::kFlashStallLimitMaxSeconds) {
        QLOG_ERR("flash stall timeout is invalid: %s (%ld..%ld seconds), it stays %lld s",
                 quil_printable(text).c_str(), quil::kFlashStallLimitMinSeconds,
                 quil::kFlashStallLimitMaxSeconds,
                 static_cast<long long>(quil::flash_stall_limit().count() / 1000));
        return;
    }
    quil::set_flash_stall_limit(std::chrono::seconds(value));
    QLOG_INFO("flash stall timeout: %ld s", value);
}

// The long option without a short form.
constexpr int kFlashStallTimeoutOption = 0x100;

}  // namespace

void log_set(int argc, char **argv) {
    static const struct option long_options[] = {
        {"version", no_argument, nullptr, 'v'},
        {"debug", required_argument, nullptr, 'd'},
        {"loglevel", optional_argument, nullptr, 'l'},
        {"flash-stall-timeout", required_argument, nullptr, kFlashStallTimeoutOption},
        {nullptr, 0, nullptr, 0},
    };

    // Resetting optind lets the parse run again over the same or another argv.
    optind = 1;
    for (;;) {
        // Options are applied in the order given, so the last -d or -l sets the level. Short -d
        // takes no argument, so optarg is null there. With --debug, its argument is only logged,
        // and the level becomes 7 either way.
        int c = getopt_long(argc, argv, "vdl:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
            case 'v':
                QLOG_ERR("quil_helper_service version:%s", QUIL_HELPER_VERSION);
                break;
            case 'd':
                QLOG_ERR("option d,%s", optarg != nullptr ? optarg : "(null)");
                g_debug_level = 7;
                break;
            case 'l':
                apply_log_level(optarg);
                break;
            case kFlashStallTimeoutOption:
                apply_flash_stall_timeout(optarg);
                break;
            // An unknown option prints the usage text and parsing goes on; the daemon is not
            // stopped.
            case '?':
                std::fprintf(stderr, "%s -v -d -l <Level> ...\n", program_invocation_short_name);
                std::fputs(quil_usage_text, stderr);
                break;
            default:
                break;
        }
    }
}

// Bytes 0x00..0x1f and 0x7f become \xNN, so a newline becomes "\x0a". Bytes from 0x80 up pass
// through unchanged. escaped holds the four characters plus the terminator.
std::string quil_printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out.append(escaped);
        } else {
            out.push_back(c);
        }
    }
    return out;
}
