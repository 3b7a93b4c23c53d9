// SPDX-License-Identifier: GPL-2.0-or-later
#include "helper_client.h"

#include <gio/gio.h>

#include "output.h"

namespace quilctl {

namespace {

// The errors that mean nobody serves the name: not owned and not activatable, or its
// activation failed.
bool helper_absent_error(const GError *error) {
    // Only errors of the GDBus error domain can mean the helper is absent. An error of another
    // domain, such as a GIO timeout, falls to false, so the helper counts as there but failing.
    if (error->domain != G_DBUS_ERROR)
        return false;
    // The first two codes mean the name has no owner and cannot be activated. The SPAWN_ codes
    // mean the bus tried to activate the helper and failed. call_failure maps each of them to
    // Exit::absent, and query_daemon_version maps them to on_bus false.
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

// The message of a D-Bus error without the remote error name GDBus puts before it.
std::string error_text(GError *error) {
    // Stripping rewrites error->message in place, so the GError itself changes. The text is copied
    // into the returned std::string before the caller's autoptr frees the error.
    g_dbus_error_strip_remote_error(error);
    return error->message;
}

}  // namespace

std::unique_ptr<HelperClient> HelperClient::connect(const OutputMode &mode, std::string *error) {
    g_autoptr(GError) local_error = nullptr;
    // Not DO_NOT_AUTO_START: a helper that the bus can activate is started here.
    CallTrace trace(mode, "connect", nullptr);
    // DO_NOT_LOAD_PROPERTIES leaves the proxy without a property cache, so every property read
    // below goes through an explicit Get or GetAll call on the connection.
    HelperProxy proxy(quillon_gdbus_helper_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, HELPER_NAME, HELPER_PATH,
        nullptr, &local_error));
    if (!proxy) {
        trace.done(nullptr, local_error);
        *error = std::string("cannot reach the system bus: ") + error_text(local_error);
        return nullptr;
    }
    // The proxy can be built while nobody owns the name, and then the owner is null. The trace
    // then gets an empty string instead, so -v shows which unique name answered, if any.
    g_autofree gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy.get()));
    // The sink turns the floating reference into a full one, which the g_autoptr releases at scope
    // exit; trace.done only borrows it.
    g_autoptr(GVariant) told =
        g_variant_ref_sink(g_variant_new("(s)", owner != nullptr ? owner : ""));
    trace.done(told, nullptr);
    // The constructor is private, so std::make_unique cannot reach it and the object is built with
    // new inside this member.
    return std::unique_ptr<HelperClient>(new HelperClient(std::move(proxy), mode));
}

bool HelperClient::has_owner() const {
    // This reads the owner the proxy tracks at this moment. A helper the bus could still activate
    // but that does not run yet gives false.
    g_autofree gchar *owner = g_dbus_proxy_get_name_owner(gproxy());
    return owner != nullptr;
}

namespace {

// What a failed call means for quilctl.
CallFailure call_failure(GError *error) {
    // The order of checks matters. An absent helper wins first, then an access refusal, which
    // keeps the action parsed from the text, and anything else is failed. For example, "Not
    // authorized for X (...)" gives Exit::refused with action "X".
    if (helper_absent_error(error))
        return {Exit::absent, std::string(HELPER_NAME) + " is not on the system bus", {}};
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
        std::string message = error_text(error);
        return {Exit::refused, message, refused_action(message)};
    }
    return {Exit::failed, error_text(error), {}};
}

}  // namespace

Exit HelperClient::send(int32_t serviceid, int32_t cid, std::string_view payload, int timeout_ms,
                        Reply *reply, CallFailure *failure) const {
    // The string_view need not end in a NUL, so the payload is copied to get a terminated c_str
    // for the "s" field.
    std::string text(payload);
    // The header pair is (serviceid, cid), followed by 0, the payload's byte length and the text
    // itself. A payload "abc" therefore sends length 3.
    g_autoptr(GVariant) request = g_variant_ref_sink(g_variant_new(
        "(((ii)iis))", serviceid, cid, 0, static_cast<int32_t>(text.size()), text.c_str()));
    g_autoptr(GError) local_error = nullptr;
    CallTrace trace(mode_, "sendMesg", request);
    // Interactive authorization lets polkit prompt the user. timeout_ms bounds the whole wait,
    // including any time spent at that prompt.
    g_autoptr(GVariant) result = g_dbus_proxy_call_sync(
        gproxy(), "sendMesg", request, G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION,
        timeout_ms, nullptr, &local_error);
    trace.done(result, local_error);
    if (!result) {
        *failure = call_failure(local_error);
        return failure->status;
    }
    // The reply type is checked before g_variant_get, because unpacking with a format string that
    // does not match the value's type is a programming error in GLib, not a recoverable failure.
    if (!g_variant_is_of_type(result, G_VARIANT_TYPE("(((ii)iis))"))) {
        *failure = {Exit::failed,
                    std::string("unexpected reply of type ") + g_variant_get_type_string(result),
                    {}};
        return Exit::failed;
    }
    const gchar *out = nullptr;
    // The &s format borrows the string from result. It is copied into reply->payload on the next
    // line, before result is released at scope exit.
    g_variant_get(result, "(((ii)ii&s))", &reply->serviceid, &reply->cid, &reply->rtcode,
                  &reply->len, &out);
    reply->payload = out;
    return Exit::ok;
}

Exit HelperClient::properties(int timeout_ms, GVariant **properties, CallFailure *failure) const {
    g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_new("(s)", HELPER_INTERFACE));
    g_autoptr(GError) error = nullptr;
    CallTrace trace(mode_, "org.freedesktop.DBus.Properties.GetAll", args);
    // The reply type is passed to the call, so GDBus itself rejects any other reply as an error
    // and no separate type check is needed here. The NONE flags allow the bus to start the helper.
    g_autoptr(GVariant) result = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(gproxy()), HELPER_NAME, HELPER_PATH,
        "org.freedesktop.DBus.Properties", "GetAll", args, G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    trace.done(result, error);
    if (!result) {
        *failure = call_failure(error);
        return failure->status;
    }
    *properties = g_variant_get_child_value(result, 0);
    return Exit::ok;
}

Exit HelperClient::flash_history(uint32_t limit, int timeout_ms, GVariant **records,
                                 CallFailure *failure) const {
    g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_new("(u)", limit));
    g_autoptr(GError) error = nullptr;
    CallTrace trace(mode_, "GetFlashHistory", args);
    g_autoptr(GVariant) result = g_dbus_proxy_call_sync(
        gproxy(), "GetFlashHistory", args, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    trace.done(result, error);
    if (!result) {
        *failure = call_failure(error);
        return failure->status;
    }
    // Unlike properties, this call passes no reply type to GDBus, so the type is checked here
    // before the child is taken.
    if (!g_variant_is_of_type(result, G_VARIANT_TYPE("(aa{sv})"))) {
        *failure = {Exit::failed,
                    std::string("unexpected reply of type ") + g_variant_get_type_string(result),
                    {}};
        return Exit::failed;
    }
    *records = g_variant_get_child_value(result, 0);
    return Exit::ok;
}

GVariant *HelperClient::property(const char *name, int timeout_ms) const {
    g_autoptr(GVariant) args = g_variant_ref_sink(g_variant_new("(ss)", HELPER_INTERFACE, name));
    g_autoptr(GError) error = nullptr;
    CallTrace trace(mode_, "org.freedesktop.DBus.Properties.Get", args);
    g_autoptr(GVariant) result = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(gproxy()), HELPER_NAME, HELPER_PATH,
        "org.freedesktop.DBus.Properties", "Get", args, G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    trace.done(result, error);
    if (!result)
        return nullptr;
    GVariant *value = nullptr;
    // The (v) format hands out a new reference to the inner value, which the caller must unref.
    g_variant_get(result, "(v)", &value);
    return value;
}

DaemonVersion query_daemon_version(const OutputMode &mode, int timeout_ms) {
    g_autoptr(GError) error = nullptr;
    // This function opens its own system-bus connection instead of using a proxy, so it needs no
    // HelperClient.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus)
        return {};
    g_autoptr(GVariant) args =
        g_variant_ref_sink(g_variant_new("(ss)", HELPER_INTERFACE, "daemonVersion"));
    CallTrace trace(mode, "org.freedesktop.DBus.Properties.Get", args);
    g_autoptr(GVariant) result = g_dbus_connection_call_sync(
        bus, HELPER_NAME, HELPER_PATH, "org.freedesktop.DBus.Properties", "Get", args,
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    trace.done(result, error);
    // Only the absent errors mean nobody is on the bus. Any other error, such as an access
    // refusal, still reports on_bus true with an empty version.
    if (!result)
        return {!helper_absent_error(error), {}};
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(result, "(v)", &value);
    // A daemonVersion of a type other than string is treated like no version: the helper is on the
    // bus but the version stays empty.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return {true, {}};
    // g_variant_get_string borrows from value, and the text is copied into the std::string before
    // value is freed.
    return {true, g_variant_get_string(value, nullptr)};
}

std::string refused_action(std::string_view message) {
    constexpr std::string_view kLead = "Not authorized for ";
    if (!message.starts_with(kLead))
        return {};
    std::string_view rest = message.substr(kLead.size());
    // The action runs up to the first space. For "Not authorized for A.b (x)" the result is "A.b".
    // With no space, find gives npos and the whole rest is kept.
    return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace quilctl
