// SPDX-License-Identifier: GPL-2.0-or-later
// quilctl: the command-line client of com.quillon.helper, for people and scripts.
//
//   quilctl [-j|--json] [-v|--verbose] [--serviceid N] [--timeout SECONDS] COMMAND [VALUE]
#include <glib.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_names.h"
#include "flash_history.h"
#include "flash_request.h"
#include "follow.h"
#include "helper_client.h"
#include "helper_queue.h"
#include "module_status.h"
#include "output.h"
#include "quil_version.h"

namespace quilctl {

namespace {

// A little more than the longest wait of the D-Bus helper (15 s for a fastboot flash
// request, 6 s for the others).
constexpr int kDefaultTimeoutSeconds = 25;

// Printed for help, and for --help given without a command; the exit codes it lists are the
// numeric values of Exit that main returns.
constexpr const char *kUsage =
    "Usage: quilctl [OPTIONS] COMMAND [VALUE]\n"
    "\n"
    "Talks to the quil-helper daemons through com.quillon.helper on the system bus.\n"
    "\n"
    "Commands:\n"
    "  NAME [VALUE]         one request of the command table (see quilctl list)\n"
    "  raw CID [PAYLOAD]    any request by its command id (0x... or decimal)\n"
    "  list [--names]       the command table (--names: the command words only)\n"
    "  flash fastboot [--path DIR/] [--ap A] [--modem M] [--dev D] [--oem O] [--op P]\n"
    "  flash edl --ap A --modem M\n"
    "                       start a firmware flash and follow it to its end\n"
    "  status               the module's state, the flash under way and the last one,\n"
    "                       ModemManager\n"
    "  history [--limit N]  the flash history, newest first (at most N records)\n"
    "  monitor              print every signal and property change of the helper until\n"
    "                       interrupted\n"
    "  help [COMMAND]       this text, or the help of one command\n"
    "\n"
    "Options:\n"
    "  -j, --json           one JSON object per line for every reply and signal, and\n"
    "                       for a failure on standard error\n"
    "  -v, --verbose        every D-Bus call and the time it took, on standard error\n"
    "  --serviceid N        service id of the requests (default 1)\n"
    "  --timeout SECONDS    how long a request may take (default 25)\n"
    "  -V, --version        the version of quilctl and of the helper on the bus\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status: 0 success, 1 the request or the flash failed, 2 usage error,\n"
    "3 com.quillon.helper is not on the system bus, 4 not authorized (the polkit\n"
    "action is named).\n";

constexpr const char *kRawHelp =
    "Usage: quilctl raw CID [PAYLOAD]\n"
    "Sends one request by its command id, hexadecimal with 0x or decimal, with the\n"
    "payload as given (none: an empty payload).\n";
constexpr const char *kListHelp =
    "Usage: quilctl list [--names]\n"
    "The command table: name, cid, kind (query, set, action, local, flash), payload\n"
    "rule, the polkit class that authorizes it (query, configure, radio, flash: the\n"
    "action com.quillon.helper.CLASS) and what the command does. --names prints every\n"
    "command word, one per line.\n";
constexpr const char *kMonitorHelp =
    "Usage: quilctl monitor\n"
    "Prints every signal of com.quillon.helper and every change of its properties\n"
    "moduleState and flashRunning, one line each with its local time (ISO 8601,\n"
    "milliseconds), until SIGINT or SIGTERM.\n";
constexpr const char *kStatusHelp =
    "Usage: quilctl status\n"
    "Prints the module's state as the helper sees it (absent, normal, bootloader or\n"
    "download), the flash under way (its kind and last percentage), the last flash of\n"
    "the history in one line, what to do with a module waiting in its download mode, the\n"
    "row that found the module and the reset line (each built in or from a hardware\n"
    "file), and whether ModemManager holds the module's AT port.\n";
constexpr const char *kHistoryHelp =
    "Usage: quilctl history [--limit N]\n"
    "The helper's flash history, newest first (every record, at most 500, or the newest\n"
    "N): one record per flash request that passed authorization, with when it began,\n"
    "its road (fastboot, edl), image groups and versions, who asked (uid), the package,\n"
    "the firmware before and after it, how long it took and how it ended (ok, failed,\n"
    "refused, stalled, interrupted, or running) with the reason. Any local user may read\n"
    "it. With --json one object per record.\n";
constexpr const char *kFlashHelp =
    "Usage: quilctl flash fastboot [--path DIR/] [--ap A] [--modem M] [--dev D] [--oem O]\n"
    "                              [--op P]\n"
    "       quilctl flash edl --ap A --modem M\n"
    "Starts a firmware flash (fastboot: request 0x100a, payload\n"
    "\"path:DIR/;ap:A;md:M;dev:D;oem:O;op:P\" with the options given; edl: request 0x2004,\n"
    "payload \"ap:A;md:M\", only while the module is in download mode) and follows its\n"
    "progress to the final status, then until the module is back in normal mode\n"
    "(flashProgress 100), and prints its firmware version. Exit status 0 only on\n"
    "\"fastboot flash ok\" or \"flash ok\" with the module back.\n";
constexpr const char *kHelpHelp = "Usage: quilctl help [COMMAND]\n";

// GOption writes through these addresses only for options that appear, so the initial values are
// the defaults; the gboolean and gint types match what G_OPTION_ARG_NONE and G_OPTION_ARG_INT
// store.
struct GlobalOptions {
    gboolean json = FALSE;
    gboolean verbose = FALSE;
    gboolean version = FALSE;
    gint serviceid = 1;
    gint timeout = kDefaultTimeoutSeconds;
    gboolean help = FALSE;
};

// Frees the GOptionContext on every return path, including the early usage-error returns after a
// failed parse.
struct OptionContextFree {
    void operator()(GOptionContext *context) const { g_option_context_free(context); }
};
using OptionContext = std::unique_ptr<GOptionContext, OptionContextFree>;

// Every usage error exits with Exit::usage and points to quilctl --help.
Exit usage_error(const OutputMode &mode, std::string_view message) {
    return fail(mode, Exit::usage, std::string(message) + " (quilctl --help for the usage)");
}

// Whether --json is on the command line, also when the rest of it cannot be parsed
// (a failed parse leaves no option set): a script gets its usage error as JSON too.
bool json_requested(char **argv) {
    // A second, lenient parse that knows only --json and ignores unknown options, so -j is found
    // even when the main parse failed on something like --timeout abc. It parses a copy, because
    // g_option_context_parse_strv removes the options it handles from the array it is given. The
    // result is true only when this parse succeeds and --json was present.
    gboolean json = FALSE;
    GOptionEntry entries[] = {
        {"json", 'j', 0, G_OPTION_ARG_NONE, &json, nullptr, nullptr},
        {},
    };
    OptionContext context(g_option_context_new(nullptr));
    g_option_context_set_help_enabled(context.get(), FALSE);
    g_option_context_set_ignore_unknown_options(context.get(), TRUE);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    g_auto(GStrv) args = g_strdupv(argv);
    return g_option_context_parse_strv(context.get(), &args, nullptr) && json;
}

void print_text(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The value hint comes from the payload rule: required gives " VALUE", optional gives " [VALUE]",
// and none gives nothing.
void print_command_help(const quil::CommandName &row) {
    std::string name(row.name);
    std::string description = quil::command_description(row);
    const char *value = row.payload == quil::PayloadRule::required   ? " VALUE"
                        : row.payload == quil::PayloadRule::optional ? " [VALUE]"
                                                                     : "";
    std::printf("Usage: quilctl %s%s\n%s\ncid 0x%04x, kind %s, payload %s\n", name.c_str(), value,
                description.c_str(), static_cast<unsigned>(row.cid),
                std::string(quil::command_kind_text(row.kind)).c_str(),
                std::string(quil::payload_rule_text(row.payload)).c_str());
    std::fflush(stdout);
}

// The help of a command word; false when there is no such command.
bool print_help_of(std::string_view word) {
    // The built-in words are tested first, so the command table is searched only for other words;
    // false lets the caller report an unknown command.
    if (word == "raw")
        print_text(kRawHelp);
    else if (word == "list")
        print_text(kListHelp);
    else if (word == "monitor")
        print_text(kMonitorHelp);
    else if (word == "status")
        print_text(kStatusHelp);
    else if (word == "flash")
        print_text(kFlashHelp);
    else if (word == "history")
        print_text(kHistoryHelp);
    else if (word == "help")
        print_text(kHelpHelp);
    else if (const quil::CommandName *row = quil::find_command_name(word))
        print_command_help(*row);
    else
        return false;
    return true;
}

Exit unknown_command(const OutputMode &mode, std::string_view word) {
    return fail(mode, Exit::usage,
                "unknown command '" + std::string(word) + "' (quilctl list shows the commands)");
}

// A payload as it can go into a request: UTF-8 (a D-Bus string) that fits a message.
std::optional<Exit> payload_refused(const OutputMode &mode, std::string_view payload) {
    // D-Bus strings must be valid UTF-8. Checking here turns a bad value into a usage error before
    // any connection is made; the length limit counts bytes, not characters.
    if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr))
        return usage_error(mode, "the value is not valid UTF-8");
    if (payload.size() > static_cast<std::size_t>(HELPER_MAX_PAYLOAD))
        return usage_error(
            mode, "the value is longer than " + std::to_string(HELPER_MAX_PAYLOAD) + " bytes");
    return std::nullopt;
}

std::optional<int32_t> parse_cid(std::string_view text) {
    std::string digits(text);
    guint base = 10;
    // The 0x or 0X prefix switches to base 16 only when at least one digit follows, so "0x" alone
    // stays base 10 and fails. "0X1A" gives 26, "-5" gives -5, and "0xffffffff" is refused because
    // it is above the int32_t maximum; trailing characters or an empty string also fail.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
        base = 16;
    }
    gint64 value = 0;
    if (!g_ascii_string_to_signed(digits.c_str(), base, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max(), &value, nullptr))
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// quilctl --version: its own version, and the D-Bus helper's when it is on the bus
// (which is not started for this).
Exit print_versions(const OutputMode &mode, int timeout_ms) {
    // The daemon version is asked for in both modes. Plain output then tells three cases apart:
    // not on the bus, on the bus without a version, or the version itself.
    DaemonVersion daemon = query_daemon_version(mode, timeout_ms);
    if (mode.json) {
        print_versions_json(QUIL_VERSION_TEXT, daemon.on_bus, daemon.version);
        return Exit::ok;
    }
    std::printf("quilctl %s\n", QUIL_VERSION_TEXT);
    if (!daemon.on_bus)
        std::printf("quil-helper-dbus: not on the system bus\n");
    else if (daemon.version.empty())
        std::printf("quil-helper-dbus: on the system bus, version not told\n");
    else
        std::printf("quil-helper-dbus %s\n", daemon.version.c_str());
    std::fflush(stdout);
    return Exit::ok;
}

// Connects on demand: each command method opens its connection only when called, so list, help and
// usage errors never touch the bus. A failed connect has already printed its error with
// Exit::absent, so the caller only returns absent.
class Session {
  public:
    explicit Session(const CallOptions &options) : options_(options) {}

    const OutputMode &mode() const { return options_.mode; }

    // Sends one request and prints its reply.
    Exit request(int32_t cid, std::string_view label, std::string_view payload) {
        if (!connect())
            return Exit::absent;
        Reply reply;
        CallFailure failure;
        // A failure on the bus goes to fail_call with the request label; a reply that was
        // delivered goes to print_reply, which also handles a nonzero rtcode.
        if (client_->send(options_.serviceid, cid, payload, options_.timeout_ms, &reply,
                          &failure) != Exit::ok)
            return fail_call(options_.mode, label, failure);
        return print_reply(reply, label, options_.mode);
    }

    Exit flash(int32_t cid, std::string_view label, std::string_view payload) {
        if (!connect())
            return Exit::absent;
        return run_flash(*client_, options_, cid, label, payload);
    }

    Exit monitor() {
        if (!connect())
            return Exit::absent;
        return run_monitor(*client_, options_.mode);
    }

    Exit status() {
        if (!connect())
            return Exit::absent;
        return run_status(*client_, options_);
    }

    Exit history(uint32_t limit) {
        if (!connect())
            return Exit::absent;
        return run_history(*client_, options_, limit);
    }

  private:
    bool connect() {
        std::string error;
        client_ = HelperClient::connect(options_.mode, &error);
        if (!client_)
            fail(options_.mode, Exit::absent, error);
        return client_ != nullptr;
    }

    CallOptions options_;
    std::unique_ptr<HelperClient> client_;
};

// args[0] is the command word, and args[1] the value if there is one. A required value that is an
// empty string counts as missing, while an optional one may be empty. Rows of kind flash are
// followed through their progress by session.flash, and all other rows get one request and its
// reply.
Exit run_named(Session &session, const quil::CommandName &row,
               const std::vector<std::string> &args) {
    const OutputMode &mode = session.mode();
    std::string name(row.name);
    if (args.size() > 2)
        return usage_error(mode, name + " takes at most one value");
    bool has_value = args.size() == 2;
    if (row.payload == quil::PayloadRule::none && has_value)
        return usage_error(mode, name + " takes no value");
    if (row.payload == quil::PayloadRule::required && (!has_value || args[1].empty()))
        return usage_error(mode, name + " needs a value");
    std::string payload = has_value ? args[1] : std::string();
    if (auto refused = payload_refused(mode, payload))
        return *refused;
    if (row.kind == quil::CommandKind::flash)
        return session.flash(row.cid, name, payload);
    return session.request(row.cid, name, payload);
}

Exit run_raw(Session &session, const std::vector<std::string> &args) {
    const OutputMode &mode = session.mode();
    if (args.size() < 2 || args.size() > 3)
        return usage_error(mode, "raw takes a CID and at most one payload");
    std::optional<int32_t> cid = parse_cid(args[1]);
    if (!cid)
        return usage_error(mode, "raw: '" + args[1] + "' is no command id (0x... or decimal)");
    std::string payload = args.size() == 3 ? args[2] : std::string();
    if (auto refused = payload_refused(mode, payload))
        return *refused;
    // The label is always the hex form of the id, so "raw 26 x" reports as "0x001a failed: ..."
    // even though the id was given in decimal.
    g_autofree gchar *label = g_strdup_printf("0x%04x", static_cast<unsigned>(*cid));
    return session.request(*cid, label, payload);
}

// GOption allocates the string of each option that is given; the destructor frees them, and the
// deleted copy operations keep them from being freed twice.
struct FlashOptions {
    gchar *path = nullptr;
    gchar *ap = nullptr;
    gchar *modem = nullptr;
    gchar *dev = nullptr;
    gchar *oem = nullptr;
    gchar *op = nullptr;
    gboolean help = FALSE;
    FlashOptions() = default;
    FlashOptions(const FlashOptions &) = delete;
    FlashOptions &operator=(const FlashOptions &) = delete;
    ~FlashOptions() {
        for (gchar *text : {path, ap, modem, dev, oem, op})
            g_free(text);
    }
};

// An option that was not given becomes an empty string.
std::string text_of(const gchar *text) {
    return text != nullptr ? text : "";
}

Exit run_flash_command(Session &session, const std::vector<std::string> &args) {
    const OutputMode &mode = session.mode();
    FlashOptions flash;
    GOptionEntry entries[] = {
        {"path", 0, 0, G_OPTION_ARG_STRING, &flash.path, "package directory", "DIR/"},
        {"ap", 0, 0, G_OPTION_ARG_STRING, &flash.ap, "AP image directory", "A"},
        {"modem", 0, 0, G_OPTION_ARG_STRING, &flash.modem, "modem image directory", "M"},
        {"dev", 0, 0, G_OPTION_ARG_STRING, &flash.dev, "device pack version", "D"},
        {"oem", 0, 0, G_OPTION_ARG_STRING, &flash.oem, "OEM pack version", "O"},
        {"op", 0, 0, G_OPTION_ARG_STRING, &flash.op, "operator pack version", "P"},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &flash.help, "help", nullptr},
        {},
    };
    OptionContext context(g_option_context_new(nullptr));
    g_option_context_set_help_enabled(context.get(), FALSE);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    // A new argv with "quilctl" at index 0, then args, then a NULL from g_new0 (hence the + 2).
    // Parsing removes the options it knows, so what is left reads quilctl, flash, KIND. Unknown
    // options are not ignored here, so they fail the parse.
    g_auto(GStrv) argv = g_new0(gchar *, args.size() + 2);
    argv[0] = g_strdup("quilctl");
    for (std::size_t i = 0; i < args.size(); ++i)
        argv[i + 1] = g_strdup(args[i].c_str());
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse_strv(context.get(), &argv, &error))
        return usage_error(mode, std::string("flash: ") + error->message);
    if (flash.help) {
        print_text(kFlashHelp);
        return Exit::ok;
    }
    // argv: quilctl flash KIND
    guint rest = g_strv_length(argv);
    // "flash fastboot --ap A" leaves three words; fewer means the kind is missing, and any fourth
    // word is reported by name.
    if (rest < 3)
        return usage_error(mode, "flash needs its kind: fastboot or edl");
    if (rest > 3)
        return usage_error(mode, std::string("flash: unexpected argument '") + argv[3] + "'");
    std::string kind = argv[2];
    std::string problem;
    if (kind == "fastboot") {
        FastbootFields fields{text_of(flash.path), text_of(flash.ap),  text_of(flash.modem),
                              text_of(flash.dev),  text_of(flash.oem), text_of(flash.op)};
        // A relative --path is resolved against quilctl's current directory with
        // g_canonicalize_filename; an empty path stays empty.
        if (flash.path != nullptr && !fields.path.empty() && !g_path_is_absolute(flash.path)) {
            g_autofree gchar *absolute = g_canonicalize_filename(flash.path, nullptr);
            fields.path = absolute;
        }
        // fastboot_payload decides which combinations of fields are valid, and fills problem when
        // it refuses.
        std::optional<std::string> payload = fastboot_payload(fields, &problem);
        if (!payload)
            return usage_error(mode, "flash fastboot: " + problem);
        return session.flash(0x100a, "flash fastboot", *payload);
    }
    if (kind == "edl") {
        // The fastboot-only options are refused as soon as they are given, even with an empty
        // value, since only a null pointer counts as absent.
        if (flash.path != nullptr || flash.dev != nullptr || flash.oem != nullptr ||
            flash.op != nullptr)
            return usage_error(mode, "flash edl takes only --ap and --modem");
        std::optional<std::string> payload =
            edl_payload(text_of(flash.ap), text_of(flash.modem), &problem);
        if (!payload)
            return usage_error(mode, "flash edl: " + problem);
        return session.flash(0x2004, "flash edl", *payload);
    }
    return usage_error(mode, "flash: unknown kind '" + kind + "' (fastboot or edl)");
}

// The most records the helper keeps.
constexpr guint64 kHistoryMax = 500;

// limit stays 0 when no --limit is given. Both "--limit N" and "--limit=N" are accepted, and a
// later --limit overrides an earlier one; "--limit" as the last word falls through to the usage
// error.
Exit run_history_command(Session &session, const std::vector<std::string> &args) {
    const OutputMode &mode = session.mode();
    guint64 limit = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string value;
        if (arg == "--limit" && i + 1 < args.size())
            value = args[++i];
        else if (arg.starts_with("--limit="))
            value = std::string(arg.substr(8));
        else
            return usage_error(mode, "history takes only --limit N");
        // Base 10 within 1 to 500, so "0", "501" and "abc" are all usage errors.
        if (!g_ascii_string_to_unsigned(value.c_str(), 10, 1, kHistoryMax, &limit, nullptr))
            return usage_error(
                mode, "history: --limit needs a number from 1 to " + std::to_string(kHistoryMax));
    }
    return session.history(static_cast<uint32_t>(limit));
}

Exit run(char **argv) {
    GlobalOptions global;
    GOptionEntry entries[] = {
        {"json", 'j', 0, G_OPTION_ARG_NONE, &global.json, "JSON output", nullptr},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &global.verbose, "D-Bus calls", nullptr},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &global.version, "versions", nullptr},
        {"serviceid", 0, 0, G_OPTION_ARG_INT, &global.serviceid, "service id", "N"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &global.timeout, "call timeout", "SECONDS"},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &global.help, "help", nullptr},
        {},
    };
    OptionContext context(g_option_context_new(nullptr));
    // The global options may stand anywhere; the rest (a command's options, values
    // that start with "-") is left to the command.
    g_option_context_set_help_enabled(context.get(), FALSE);
    g_option_context_set_ignore_unknown_options(context.get(), TRUE);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    g_auto(GStrv) args_strv = g_strdupv(argv);
    g_autoptr(GError) error = nullptr;
    // A parse that fails leaves no option set, so --json is found again by json_requested for the
    // error's format.
    if (!g_option_context_parse_strv(context.get(), &args_strv, &error))
        return usage_error(OutputMode{json_requested(argv), false}, error->message);
    CallOptions options;
    options.mode = {global.json != FALSE, global.verbose != FALSE};
    options.serviceid = global.serviceid;
    const OutputMode &mode = options.mode;
    // The upper bound keeps the conversion to milliseconds well inside int: 86400 * 1000 =
    // 86,400,000.
    if (global.timeout <= 0 || global.timeout > 24 * 3600)
        return usage_error(mode, "--timeout needs a number of seconds from 1 to 86400");
    options.timeout_ms = global.timeout * 1000;

    // What is left: the command, its values and its own options. After "--" every
    // word is a value, even one that looks like an option.
    std::vector<std::string> args;
    std::string stray_option;
    bool literal = false;
    // Starts after the program name. The first "--" outside literal mode is dropped and makes
    // every later word a value, a second "--" included. stray_option keeps the first word before
    // it that starts with "--" and has more than two characters, such as "--names" or "--limit=5";
    // single-dash words are not recorded.
    for (gchar **arg = args_strv + 1; *arg != nullptr; ++arg) {
        std::string_view token = *arg;
        if (!literal && token == "--") {
            literal = true;
            continue;
        }
        if (!literal && stray_option.empty() && token.size() > 2 && token.starts_with("--"))
            stray_option = token;
        args.emplace_back(token);
    }
    // --version must stand alone, and it is handled before any command or --help.
    if (global.version) {
        if (!args.empty())
            return usage_error(mode, "--version takes no command");
        return print_versions(mode, options.timeout_ms);
    }
    if (args.empty()) {
        if (global.help) {
            print_text(kUsage);
            return Exit::ok;
        }
        return usage_error(mode, "no command given");
    }
    const std::string &word = args[0];
    if (word == "help") {
        if (args.size() == 1) {
            print_text(kUsage);
            return Exit::ok;
        }
        if (args.size() > 2)
            return usage_error(mode, "help takes one command");
        return print_help_of(args[1]) ? Exit::ok : unknown_command(mode, args[1]);
    }
    // With --help, any other word prints its own help, and an unknown word gives the
    // unknown-command usage error; flash's help is printed in its branch below.
    if (global.help && word != "flash")
        return print_help_of(word) ? Exit::ok : unknown_command(mode, word);

    // Only flash and history have options of their own (and list its --names).
    if (!stray_option.empty() && word != "flash" && word != "history" &&
        !(word == "list" && stray_option == "--names"))
        return usage_error(mode, "unknown option " + stray_option);

    // Built after every check on the command line; no connection is made until a command method
    // needs one.
    Session session(options);
    if (word == "list") {
        bool names_only = args.size() == 2 && args[1] == "--names";
        if (args.size() > 2 || (args.size() == 2 && !names_only))
            return usage_error(mode, "list takes only --names");
        print_command_list(mode.json, names_only);
        return Exit::ok;
    }
    if (word == "raw")
        return run_raw(session, args);
    if (word == "monitor") {
        if (args.size() > 1)
            return usage_error(mode, "monitor takes no argument");
        return session.monitor();
    }
    if (word == "status") {
        if (args.size() > 1)
            return usage_error(mode, "status takes no argument");
        return session.status();
    }
    if (word == "history")
        return run_history_command(session, args);
    if (word == "flash") {
        if (global.help) {
            print_text(kFlashHelp);
            return Exit::ok;
        }
        return run_flash_command(session, args);
    }
    // The command table is consulted only after all the built-in words, so a table name is never
    // tested against them.
    if (const quil::CommandName *row = quil::find_command_name(word))
        return run_named(session, *row, args);
    return unknown_command(mode, word);
}

}  // namespace

}  // namespace quilctl

// The process exit status is the numeric Exit value: 0 success, 1 failed, 2 usage, 3 absent, 4
// refused.
int main(int, char **argv) {
    return static_cast<int>(quilctl::run(argv));
}
