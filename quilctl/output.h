// SPDX-License-Identifier: GPL-2.0-or-later
// What quilctl prints: replies, signals, failures, the command table and, with -v, the
// D-Bus calls, for people (plain text) or for scripts (--json: one JSON object per
// line).
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include <string>
#include <string_view>

#include "helper_client.h"

namespace quilctl {

// The reply of a request on standard output, and on rtcode other than 0 the failure
// on standard error (fail). label names the request in that message.
Exit print_reply(const Reply &reply, std::string_view label, const OutputMode &mode);

// The local time now in ISO 8601 with milliseconds, e.g. 2026-12-10T15:45:44.123+01:00.
std::string time_stamp_now();

// One signal of the helper as one line: time stamp, member, arguments.
void print_signal(std::string_view member, GVariant *parameters, bool json);

// A change of one of the helper's properties as one line: time stamp, property name,
// value (flashRunning: kind and percentage, or "none").
void print_property(std::string_view name, GVariant *value, bool json);

// The object the builder holds as one line of JSON on standard output.
void print_json_object(JsonBuilder *builder);

// The command table (name, cid, kind, payload, description); names_only: every word
// quilctl takes as its command, one per line.
void print_command_list(bool json, bool names_only);

// quilctl --version --json: {"quilctl": VERSION, "helperOnBus": true | false,
// "daemonVersion": VERSION or null when the helper is away or tells none}.
void print_versions_json(std::string_view own, bool on_bus, std::string_view daemon);

// One line on standard error, returns status: "quilctl: MESSAGE", or with --json
// {"error": "failed" | "usage" | "absent" | "refused", "status": N, "message": ...,
// "action": ...} (action: the polkit action of a refusal, when one was named).
Exit fail(const OutputMode &mode, Exit status, std::string_view message,
          std::string_view action = {});

// A call of the request label that failed on the bus: "LABEL failed: ..." or, refused,
// "LABEL refused: ..." (fail).
Exit fail_call(const OutputMode &mode, std::string_view label, const CallFailure &failure);

// -v: one line on standard error as a D-Bus call goes out, one when it has come back
// (its reply or its error, and the milliseconds it took). Silent otherwise.
class CallTrace {
  public:
    // args may be null.
    CallTrace(const OutputMode &mode, std::string_view call, GVariant *args);
    CallTrace(const CallTrace &) = delete;
    CallTrace &operator=(const CallTrace &) = delete;
    // Either reply or error is set (reply may be null when the call has none to show).
    void done(GVariant *reply, const GError *error);

  private:
    bool verbose_;
    bool json_;
    std::string call_;
    gint64 started_us_;
};

// A flash's progress: a bar redrawn in place on a terminal, "progress N" lines
// otherwise (or JSON objects).
class ProgressView {
  public:
    ProgressView(bool json, std::string_view kind);
    ~ProgressView();
    ProgressView(const ProgressView &) = delete;
    ProgressView &operator=(const ProgressView &) = delete;

    void progress(int percent);
    void status(std::string_view text);

  private:
    void end_bar();
    bool json_;
    bool terminal_;
    bool bar_shown_ = false;
    std::string kind_;
};

}  // namespace quilctl
