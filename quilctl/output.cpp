// SPDX-License-Identifier: GPL-2.0-or-later
#include "output.h"

#include <json-glib/json-glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "command_names.h"

namespace quilctl {

namespace {

// Writes the text and a line end, then flushes at once, so a pipe or script reading stdout or
// stderr gets each line as soon as it is written and not when the stdio buffer fills.
void write_line(std::string_view text, FILE *stream = stdout) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// The builder's object as one line of JSON.
void write_json(JsonBuilder *builder, FILE *stream = stdout) {
    // json_builder_get_root hands back a new reference that g_autoptr drops again, so the builder
    // must already have closed its outer object or array; the generator is left unpretty, which
    // keeps the whole object on a single line.
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, root);
    g_autofree gchar *text = json_generator_to_data(generator, nullptr);
    write_line(text, stream);
}

// Formats a command id as 0x followed by at least four hex digits: 5 gives "0x0005", 0x100a gives
// "0x100a"; the cast to unsigned makes a negative id print as its 32-bit pattern, so -1 gives
// "0xffffffff".
std::string cid_text(int32_t cid) {
    g_autofree gchar *text = g_strdup_printf("0x%04x", static_cast<unsigned>(cid));
    return text;
}

// The string_view need not end in NUL, but json-glib reads C strings, so the value is first copied
// into a std::string and handed over from there.
void add_member(JsonBuilder *builder, const char *name, std::string_view value) {
    json_builder_set_member_name(builder, name);
    std::string copy(value);
    json_builder_add_string_value(builder, copy.c_str());
}

// The integer overload: an int32_t field such as a cid or rtcode widens to int64_t, and a string
// literal goes to the string_view overload instead.
void add_member(JsonBuilder *builder, const char *name, int64_t value) {
    json_builder_set_member_name(builder, name);
    json_builder_add_int_value(builder, value);
}

// The word that the JSON error object carries for an exit status; the return after the switch
// covers a value outside the enumerators, which is reported as "failed".
std::string_view exit_word(Exit status) {
    switch (status) {
        case Exit::ok:
            return "ok";
        case Exit::failed:
            return "failed";
        case Exit::usage:
            return "usage";
        case Exit::absent:
            return "absent";
        case Exit::refused:
            return "refused";
    }
    return "failed";
}

// The words quilctl takes as its command besides the names of the table.
constexpr std::string_view kBuiltins[] = {"flash",   "help", "history", "list",
                                          "monitor", "raw",  "status"};

}  // namespace

Exit fail(const OutputMode &mode, Exit status, std::string_view message, std::string_view action) {
    if (!mode.json) {
        // %.*s prints exactly message.size() bytes, so the view needs no terminating NUL; in plain
        // mode the action is not printed at all.
        std::fprintf(stderr, "quilctl: %.*s\n", static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
        return status;
    }
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    add_member(builder, "error", exit_word(status));
    // Holds the same number the process exits with, since main returns the Exit value cast to int.
    add_member(builder, "status", static_cast<int64_t>(status));
    add_member(builder, "message", message);
    if (!action.empty())
        add_member(builder, "action", action);
    json_builder_end_object(builder);
    write_json(builder, stderr);
    return status;
}

// An empty daemon string covers two cases: the helper is not on the bus, or it is on the bus but
// tells no version. helperOnBus is the member that tells them apart.
void print_versions_json(std::string_view own, bool on_bus, std::string_view daemon) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    add_member(builder, "quilctl", own);
    json_builder_set_member_name(builder, "helperOnBus");
    json_builder_add_boolean_value(builder, on_bus);
    if (daemon.empty()) {
        json_builder_set_member_name(builder, "daemonVersion");
        json_builder_add_null_value(builder);
    } else {
        add_member(builder, "daemonVersion", daemon);
    }
    json_builder_end_object(builder);
    write_json(builder);
}

// The word depends only on the status: " refused: " for Exit::refused and " failed: " for every
// other status. The action is passed on so that a JSON refusal names its polkit action; label
// "0x0005" with a refusal gives "0x0005 refused: MESSAGE".
Exit fail_call(const OutputMode &mode, std::string_view label, const CallFailure &failure) {
    std::string how = failure.status == Exit::refused ? " refused: " : " failed: ";
    return fail(mode, failure.status, std::string(label) + how + failure.message, failure.action);
}

// The monotonic clock is read even when not verbose, so done() can always measure from
// construction; args is printed without type annotations.
CallTrace::CallTrace(const OutputMode &mode, std::string_view call, GVariant *args)
    : verbose_(mode.verbose), json_(mode.json), call_(call), started_us_(g_get_monotonic_time()) {
    if (!verbose_)
        return;
    if (json_) {
        g_autoptr(JsonBuilder) builder = json_builder_new();
        json_builder_begin_object(builder);
        add_member(builder, "trace", "call");
        add_member(builder, "call", call_);
        if (args != nullptr) {
            json_builder_set_member_name(builder, "args");
            // json_gvariant_serialize builds a new node, and json_builder_add_value takes it over.
            json_builder_add_value(builder, json_gvariant_serialize(args));
        }
        json_builder_end_object(builder);
        write_json(builder, stderr);
        return;
    }
    g_autofree gchar *text = args != nullptr ? g_variant_print(args, FALSE) : nullptr;
    std::fprintf(stderr, "quilctl: -> %s%s%s\n", call_.c_str(), text != nullptr ? " " : "",
                 text != nullptr ? text : "");
    std::fflush(stderr);
}

// Elapsed time is microseconds divided by 1000: 12345 µs shows as 12.3 ms in plain text (%.1f) and
// as 12.345 in JSON. If error is set, it wins over any reply.
void CallTrace::done(GVariant *reply, const GError *error) {
    if (!verbose_)
        return;
    double ms = static_cast<double>(g_get_monotonic_time() - started_us_) / 1000.0;
    if (json_) {
        g_autoptr(JsonBuilder) builder = json_builder_new();
        json_builder_begin_object(builder);
        add_member(builder, "trace", error != nullptr ? "error" : "reply");
        add_member(builder, "call", call_);
        json_builder_set_member_name(builder, "ms");
        json_builder_add_double_value(builder, ms);
        if (error != nullptr) {
            add_member(builder, "message", error->message);
        } else if (reply != nullptr) {
            json_builder_set_member_name(builder, "reply");
            json_builder_add_value(builder, json_gvariant_serialize(reply));
        }
        json_builder_end_object(builder);
        write_json(builder, stderr);
        return;
    }
    // Each branch yields a fresh heap string for g_autofree to release; g_strdup("") when there is
    // neither error nor reply keeps the %s argument non-null.
    g_autofree gchar *text = error != nullptr   ? g_strdup_printf("error: %s", error->message)
                             : reply != nullptr ? g_variant_print(reply, FALSE)
                                                : g_strdup("");
    std::fprintf(stderr, "quilctl: <- %s %.1f ms %s\n", call_.c_str(), ms, text);
    std::fflush(stderr);
}

Exit print_reply(const Reply &reply, std::string_view label, const OutputMode &mode) {
    // With --json the reply object is printed even for a nonzero rtcode, with "command" null when
    // the cid is not in the table. Plain mode prints the payload only on rtcode 0 and leaves the
    // failure to the code below.
    if (mode.json) {
        g_autoptr(JsonBuilder) builder = json_builder_new();
        json_builder_begin_object(builder);
        add_member(builder, "serviceid", reply.serviceid);
        add_member(builder, "cid", reply.cid);
        json_builder_set_member_name(builder, "command");
        if (const quil::CommandName *named = quil::find_command_cid(reply.cid)) {
            std::string name(named->name);
            json_builder_add_string_value(builder, name.c_str());
        } else {
            json_builder_add_null_value(builder);
        }
        add_member(builder, "rtcode", reply.rtcode);
        add_member(builder, "len", reply.len);
        add_member(builder, "payload", reply.payload);
        json_builder_end_object(builder);
        write_json(builder);
    } else if (reply.rtcode == 0) {
        // Payloads such as "normalport\n" bring their own line end.
        std::fwrite(reply.payload.data(), 1, reply.payload.size(), stdout);
        // "normalport\n" is printed as it is; "ok" and an empty payload get a line end added.
        if (reply.payload.empty() || reply.payload.back() != '\n')
            std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (reply.rtcode == 0)
        return Exit::ok;
    // The failure message comes from the payload, with its line ends turned into spaces and
    // trailing spaces dropped: "bad value\n" gives "LABEL failed: bad value", and an empty payload
    // with rtcode 3 gives "LABEL failed: no answer (rtcode 3)". Any nonzero rtcode ends as
    // Exit::failed.
    std::string text = reply.payload;
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        text = "no answer (rtcode " + std::to_string(reply.rtcode) + ")";
    return fail(mode, Exit::failed, std::string(label) + " failed: " + text);
}

std::string time_stamp_now() {
    g_autoptr(GDateTime) now = g_date_time_new_now_local();
    g_autofree gchar *seconds = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S");
    g_autofree gchar *zone = g_date_time_format(now, "%:z");
    // Milliseconds are the microseconds divided by 1000 and truncated, so 123999 µs shows as .123;
    // %:z writes the offset with a colon, as in +01:00.
    g_autofree gchar *text =
        g_strdup_printf("%s.%03d%s", seconds, g_date_time_get_microsecond(now) / 1000, zone);
    return text;
}

void print_signal(std::string_view member, GVariant *parameters, bool json) {
    std::string stamp = time_stamp_now();
    if (json) {
        g_autoptr(JsonBuilder) builder = json_builder_new();
        json_builder_begin_object(builder);
        add_member(builder, "time", stamp);
        add_member(builder, "signal", member);
        json_builder_set_member_name(builder, "args");
        json_builder_add_value(builder, json_gvariant_serialize(parameters));
        json_builder_end_object(builder);
        write_json(builder);
        return;
    }
    std::string line = stamp + " " + std::string(member);
    // Plain mode walks the tuple's children. Strings are appended raw, without quotes, and other
    // values in GVariant text form; g_variant_iter_next_value returns a new reference, which is
    // released at the end of each turn.
    GVariantIter iter;
    g_variant_iter_init(&iter, parameters);
    while (GVariant *child = g_variant_iter_next_value(&iter)) {
        if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)) {
            line += " ";
            line += g_variant_get_string(child, nullptr);
        } else {
            g_autofree gchar *text = g_variant_print(child, FALSE);
            line += " ";
            line += text;
        }
        g_variant_unref(child);
    }
    write_line(line);
}

void print_property(std::string_view name, GVariant *value, bool json) {
    std::string stamp = time_stamp_now();
    if (json) {
        g_autoptr(JsonBuilder) builder = json_builder_new();
        json_builder_begin_object(builder);
        add_member(builder, "time", stamp);
        add_member(builder, "property", name);
        json_builder_set_member_name(builder, "value");
        json_builder_add_value(builder, json_gvariant_serialize(value));
        json_builder_end_object(builder);
        write_json(builder);
        return;
    }
    std::string line = stamp + " " + std::string(name) + " ";
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        line += g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE("(si)"))) {
        const gchar *kind = nullptr;
        gint32 percent = -1;
        g_variant_get(value, "(&si)", &kind, &percent);
        line +=
            *kind == '\0' ? std::string("none") : kind + std::string(" ") + std::to_string(percent);
    } else {
        g_autofree gchar *text = g_variant_print(value, FALSE);
        line += text;
    }
    write_line(line);
}

void print_json_object(JsonBuilder *builder) {
    write_json(builder);
}

void print_command_list(bool json, bool names_only) {
    // --names ignores --json and prints the built-in words first, then every table name, which
    // gives one word list for completion.
    if (names_only) {
        for (std::string_view word : kBuiltins)
            write_line(word);
        for (const auto &row : quil::command_names)
            write_line(row.name);
        return;
    }
    if (json) {
        g_autoptr(JsonBuilder) builder = json_builder_new();
        json_builder_begin_array(builder);
        for (const auto &row : quil::command_names) {
            json_builder_begin_object(builder);
            add_member(builder, "name", row.name);
            add_member(builder, "cid", row.cid);
            add_member(builder, "kind", quil::command_kind_text(row.kind));
            add_member(builder, "payload", quil::payload_rule_text(row.payload));
            add_member(builder, "class", quil::auth_class_text(row.auth));
            add_member(builder, "description", quil::command_description(row));
            json_builder_end_object(builder);
        }
        json_builder_end_array(builder);
        write_json(builder);
        return;
    }
    for (const auto &row : quil::command_names) {
        std::string kind(quil::command_kind_text(row.kind));
        std::string payload(quil::payload_rule_text(row.payload));
        std::string auth(quil::auth_class_text(row.auth));
        std::string name(row.name);
        std::string description = quil::command_description(row);
        // Fixed-width columns: the name is padded to 26 characters, kind to 6, payload to 8 and
        // class to 9; the cid is always in its 0x%04x form.
        std::printf("%-26s %s  %-6s  %-8s  %-9s  %s\n", name.c_str(), cid_text(row.cid).c_str(),
                    kind.c_str(), payload.c_str(), auth.c_str(), description.c_str());
    }
    std::fflush(stdout);
}

// The bar is drawn only when output is not JSON and stdout is a terminal; otherwise progress comes
// as lines that a pipe can read.
ProgressView::ProgressView(bool json, std::string_view kind)
    : json_(json), terminal_(!json && isatty(STDOUT_FILENO) == 1), kind_(kind) {}

// If a bar line is still open, it is closed so that later output starts on a fresh line.
ProgressView::~ProgressView() {
    end_bar();
}

void ProgressView::end_bar() {
    if (!bar_shown_)
        return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    bar_shown_ = false;
}

void ProgressView::progress(int percent) {
    if (json_) {
        // g_variant_new returns a floating reference; ref_sink makes it a real one that g_autoptr
        // can drop. The object has the same shape as the helper's flashProgress signal.
        g_autoptr(GVariant) args =
            g_variant_ref_sink(g_variant_new("(si)", kind_.c_str(), percent));
        print_signal("flashProgress", args, true);
        return;
    }
    if (!terminal_) {
        std::printf("progress %d\n", percent);
        std::fflush(stdout);
        return;
    }
    constexpr int kWidth = 40;
    // 55 % fills 55*40/100 = 22 '#' and 18 '.'. The clamp keeps the fill between 0 and 40, so the
    // padding count never goes negative, while the number printed is the percentage as received.
    // "\r" redraws over the same line, and no newline follows until end_bar.
    int filled = std::clamp(percent, 0, 100) * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::printf("\r[%s] %3d%%", bar.c_str(), percent);
    std::fflush(stdout);
    bar_shown_ = true;
}

void ProgressView::status(std::string_view text) {
    if (json_) {
        std::string copy(text);
        g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_new("(s)", copy.c_str()));
        // kind "edl" gives edlStatus, and any other kind gives fastbootStatus.
        print_signal(kind_ == "edl" ? "edlStatus" : "fastbootStatus", args, true);
        return;
    }
    // The open bar line is ended first, so the status text does not overwrite it.
    end_bar();
    write_line(text);
}

}  // namespace quilctl
