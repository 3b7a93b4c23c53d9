// SPDX-License-Identifier: GPL-2.0-or-later
// quilctl's side of the bus: the proxy of com.quillon.helper (through the generated
// binding), the sendMesg call and the helper's version; with -v every call is told on
// standard error with its time.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillon-helper-gdbus-generated.h"

namespace quilctl {

// The exit statuses of quilctl.
enum class Exit : int {
    ok = 0,       // rtcode 0, or a flash that ended "ok"
    failed = 1,   // rtcode 1, a failed flash, a call that failed on the bus
    usage = 2,    // the command line is wrong
    absent = 3,   // the helper is not on the bus (nor can it be started)
    refused = 4,  // not authorized: polkit said no (the action is named), or the bus policy
};

// How quilctl writes: plain text or one JSON object per line (--json, failures too);
// verbose (-v): every D-Bus call and its time on standard error.
struct OutputMode {
    bool json = false;
    bool verbose = false;
};

struct Reply {
    int32_t serviceid = 0;
    int32_t cid = 0;
    int32_t rtcode = 0;
    int32_t len = 0;
    std::string payload;
};

// Why a call failed: the exit status it means, a one-line text, and for a refusal by
// polkit the action the helper named.
struct CallFailure {
    Exit status = Exit::failed;
    std::string message;
    std::string action;
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using HelperProxy = std::unique_ptr<QuillonGdbusHelper, GObjectUnref>;

class HelperClient {
  public:
    // Connects to the system bus and makes the proxy; its signals are subscribed once
    // this returns. On failure: null, *error says why (the helper is then "absent").
    static std::unique_ptr<HelperClient> connect(const OutputMode &mode, std::string *error);

    QuillonGdbusHelper *proxy() const { return proxy_.get(); }
    GDBusProxy *gproxy() const { return G_DBUS_PROXY(proxy_.get()); }
    // Whether somebody owns com.quillon.helper right now.
    bool has_owner() const;

    // One sendMesg call, allowed to ask for interactive authorization. ok with *reply
    // filled; otherwise *failure says why: absent when the name has no owner and cannot
    // be activated, refused when the caller is not authorized, failed for any other
    // error on the bus.
    Exit send(int32_t serviceid, int32_t cid, std::string_view payload, int timeout_ms,
              Reply *reply, CallFailure *failure) const;

    // Every property of the helper's interface (GetAll, a{sv}), starting the helper
    // through the bus when it does not run. ok with *properties set; otherwise *failure
    // says why, as for send.
    Exit properties(int timeout_ms, GVariant **properties, CallFailure *failure) const;

    // The flash history, GetFlashHistory(limit) ("aa{sv}", newest first), starting the
    // helper through the bus when it does not run. ok with *records set; otherwise
    // *failure says why, as for send (an older helper has no such method: failed).
    Exit flash_history(uint32_t limit, int timeout_ms, GVariant **records,
                       CallFailure *failure) const;

    // One property of the helper, without starting it; null when the helper is away or
    // has no such property (an older one).
    GVariant *property(const char *name, int timeout_ms) const;

  private:
    HelperClient(HelperProxy proxy, const OutputMode &mode)
        : proxy_(std::move(proxy)), mode_(mode) {}
    HelperProxy proxy_;
    OutputMode mode_;
};

// What the system bus says of the D-Bus helper's version.
struct DaemonVersion {
    bool on_bus = false;  // somebody owns com.quillon.helper
    std::string version;  // its daemonVersion; empty when it tells none (an older helper)
};

// Reads the daemonVersion property of the helper, without starting it when it is not
// running (no bus activation for this).
DaemonVersion query_daemon_version(const OutputMode &mode, int timeout_ms);

// The polkit action named in the helper's refusal, "Not authorized for ACTION (...)";
// empty when the text names none (a refusal of the bus policy).
std::string refused_action(std::string_view message);

inline constexpr const char *HELPER_NAME = "com.quillon.helper";
inline constexpr const char *HELPER_PATH = "/com/quillon/helper";
inline constexpr const char *HELPER_INTERFACE = "com.quillon.helper";

}  // namespace quilctl
