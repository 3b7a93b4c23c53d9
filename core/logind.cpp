// SPDX-License-Identifier: GPL-2.0-or-later
#include "logind.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>
#include <utility>

namespace quil {

namespace {

constexpr const char *kLogindName = "org.freedesktop.login1";
constexpr const char *kLogindPath = "/org/freedesktop/login1";
constexpr const char *kManager = "org.freedesktop.login1.Manager";
constexpr const char *kSeat = "org.freedesktop.login1.Seat";
constexpr const char *kSession = "org.freedesktop.login1.Session";
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

gboolean cancel_when_due(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable *>(cancellable));
    return G_SOURCE_REMOVE;
}

void keep_result(GObject *, GAsyncResult *result, gpointer slot) {
    *static_cast<GAsyncResult **>(slot) = G_ASYNC_RESULT(g_object_ref(result));
}

// One exchange with logind: a connection of its own to the system bus, run on a main
// context of the calling thread, every step cancelled once kLogindAnswerLimit has
// passed since it began. GLib's own threads make descriptors meanwhile (the socket, a
// lock's descriptor the bus hands over) while the calling thread waits for the whole
// exchange: called from a main loop, nothing of that loop runs until it has ended.
class LogindExchange {
  public:
    LogindExchange() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        GSource *bound = g_timeout_source_new(
            static_cast<guint>(std::chrono::milliseconds(kLogindAnswerLimit).count()));
        g_source_set_callback(bound, cancel_when_due, cancellable_, nullptr);
        g_source_attach(bound, context_);
        g_source_unref(bound);
    }
    LogindExchange(const LogindExchange &) = delete;
    LogindExchange &operator=(const LogindExchange &) = delete;
    ~LogindExchange() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
        // Sources of the context (the bound) go with it.
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }

    // false and *error set when there is no connection.
    bool connect(std::string *error) {
        g_autoptr(GError) failure = nullptr;
        g_autofree char *address =
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable_, &failure);
        if (address == nullptr) {
            *error = std::string("no system bus: ") + failure->message;
            return false;
        }
        GAsyncResult *result = wait([&](GAsyncReadyCallback done, gpointer slot) {
            g_dbus_connection_new_for_address(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable_, done, slot);
        });
        connection_ = g_dbus_connection_new_for_address_finish(result, &failure);
        g_object_unref(result);
        if (connection_ == nullptr) {
            *error = std::string("no system bus: ") + failure->message;
            return false;
        }
        return true;
    }

    // Whether the last failed call was answered by logind itself (an error of its own),
    // rather than by nobody: no logind on the bus, no answer in time, no bus.
    bool answered() const { return answered_; }

    // The reply of a method call of logind, or null and *error set; *fds gets the
    // descriptors that came with it (when fds is not null).
    GVariant *call(const char *path, const char *interface, const char *method,
                   GVariant *parameters, const GVariantType *reply_type, GUnixFDList **fds,
                   std::string *error) {
        GAsyncResult *result = wait([&](GAsyncReadyCallback done, gpointer slot) {
            g_dbus_connection_call_with_unix_fd_list(
                connection_, kLogindName, path, interface, method, parameters, reply_type,
                G_DBUS_CALL_FLAGS_NO_AUTO_START,
                static_cast<int>(std::chrono::milliseconds(kLogindAnswerLimit).count()), nullptr,
                cancellable_, done, slot);
        });
        g_autoptr(GError) failure = nullptr;
        GVariant *reply =
            g_dbus_connection_call_with_unix_fd_list_finish(connection_, fds, result, &failure);
        g_object_unref(result);
        answered_ = reply != nullptr;
        if (reply == nullptr) {
            g_autofree char *remote = g_dbus_error_get_remote_error(failure);
            answered_ = remote != nullptr &&
                        g_strcmp0(remote, "org.freedesktop.DBus.Error.ServiceUnknown") != 0 &&
                        g_strcmp0(remote, "org.freedesktop.DBus.Error.NameHasNoOwner") != 0 &&
                        g_strcmp0(remote, "org.freedesktop.DBus.Error.NoReply") != 0 &&
                        g_strcmp0(remote, "org.freedesktop.DBus.Error.TimedOut") != 0;
            g_dbus_error_strip_remote_error(failure);
            *error = failure->message;
        }
        return reply;
    }

    // A property of a logind object, unboxed; null and *error set when there is none.
    GVariant *property(const char *path, const char *interface, const char *name,
                       std::string *error) {
        g_autoptr(GVariant) reply =
            call(path, kProperties, "Get", g_variant_new("(ss)", interface, name),
                 G_VARIANT_TYPE("(v)"), nullptr, error);
        if (reply == nullptr)
            return nullptr;
        GVariant *value = nullptr;
        g_variant_get(reply, "(v)", &value);
        return value;
    }

  private:
    // Starts an asynchronous step and runs the context until it has finished (it
    // always does: at the latest the bound cancels it).
    template <typename Start>
    GAsyncResult *wait(Start start) {
        GAsyncResult *result = nullptr;
        start(keep_result, &result);
        while (result == nullptr)
            g_main_context_iteration(context_, TRUE);
        return result;
    }

    GMainContext *context_;
    GCancellable *cancellable_;
    GDBusConnection *connection_ = nullptr;
    bool answered_ = false;
};

// A string member of an a{sv}; empty when missing or of another type.
std::string string_member(GVariant *properties, const char *name) {
    g_autoptr(GVariant) value = g_variant_lookup_value(properties, name, G_VARIANT_TYPE_STRING);
    return value ? g_variant_get_string(value, nullptr) : "";
}

}  // namespace

UniqueFd logind_inhibit(std::string_view what, std::string_view who, std::string_view why,
                        std::string_view mode, std::string *error) {
    std::string reason;
    UniqueFd lock;
    {
        LogindExchange logind;
        if (logind.connect(&reason)) {
            std::string what_text(what), who_text(who), why_text(why), mode_text(mode);
            GUnixFDList *fd_list = nullptr;
            g_autoptr(GVariant) reply =
                logind.call(kLogindPath, kManager, "Inhibit",
                            g_variant_new("(ssss)", what_text.c_str(), who_text.c_str(),
                                          why_text.c_str(), mode_text.c_str()),
                            G_VARIANT_TYPE("(h)"), &fd_list, &reason);
            std::unique_ptr<GUnixFDList, ObjectUnref> fds(fd_list);
            if (reply != nullptr) {
                gint32 handle = -1;
                g_variant_get(reply, "(h)", &handle);
                g_autoptr(GError) failure = nullptr;
                int fd = fds ? g_unix_fd_list_get(fds.get(), handle, &failure) : -1;
                if (fd >= 0)
                    lock.reset(fd);
                else
                    reason = "logind sent no lock";
            }
        }
    }
    if (!lock && error != nullptr)
        *error = std::move(reason);
    return lock;
}

SeatUser logind_seat0_user() {
    SeatUser seat_user;
    LogindExchange logind;
    if (!logind.connect(&seat_user.reason))
        return seat_user;
    g_autoptr(GVariant) seat =
        logind.call(kLogindPath, kManager, "GetSeat", g_variant_new("(s)", "seat0"),
                    G_VARIANT_TYPE("(o)"), nullptr, &seat_user.reason);
    // An answer of logind's own (no seat0 on a machine without one) means nobody is
    // there; from here on logind has answered, and whatever is missing means the same.
    if (seat == nullptr && !logind.answered())
        return seat_user;
    seat_user.answer = SeatUser::Answer::nobody;
    if (seat == nullptr)
        return seat_user;
    const char *seat_path = nullptr;
    g_variant_get(seat, "(&o)", &seat_path);
    g_autoptr(GVariant) active =
        logind.property(seat_path, kSeat, "ActiveSession", &seat_user.reason);
    if (active == nullptr)
        return seat_user;
    if (!g_variant_is_of_type(active, G_VARIANT_TYPE("(so)"))) {
        seat_user.reason = "seat0's ActiveSession is not a session";
        return seat_user;
    }
    const char *session_path = nullptr;
    g_variant_get(active, "(&s&o)", nullptr, &session_path);
    if (g_strcmp0(session_path, "/") == 0) {
        seat_user.reason = "no active session on seat0";
        return seat_user;
    }
    // Every property of the session in one answer.
    g_autoptr(GVariant) reply =
        logind.call(session_path, kProperties, "GetAll", g_variant_new("(s)", kSession),
                    G_VARIANT_TYPE("(a{sv})"), nullptr, &seat_user.reason);
    if (reply == nullptr)
        return seat_user;
    g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
    g_autoptr(GVariant) user = g_variant_lookup_value(properties, "User", G_VARIANT_TYPE("(uo)"));
    if (!user) {
        seat_user.reason = "the active session has no user";
        return seat_user;
    }
    guint32 uid = 0;
    g_variant_get(user, "(u&o)", &uid, nullptr);
    seat_user.answer = SeatUser::Answer::user;
    seat_user.uid = static_cast<uid_t>(uid);
    seat_user.type = string_member(properties, "Type");
    seat_user.display = string_member(properties, "Display");
    seat_user.desktop = string_member(properties, "Desktop");
    g_autoptr(GVariant) leader =
        g_variant_lookup_value(properties, "Leader", G_VARIANT_TYPE_UINT32);
    guint32 pid = leader ? g_variant_get_uint32(leader) : 0;
    seat_user.leader = pid <= static_cast<guint32>(G_MAXINT32) ? static_cast<pid_t>(pid) : 0;
    return seat_user;
}

}  // namespace quil
