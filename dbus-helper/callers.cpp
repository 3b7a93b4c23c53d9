// SPDX-License-Identifier: GPL-2.0-or-later
#include "callers.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.h"
#include "main_thread.h"

// Unsubscribes only when watch has subscribed on a connection.
Callers::~Callers() {
    if (subscription_ != 0 && watched_ != nullptr)
        g_dbus_connection_signal_unsubscribe(watched_, subscription_);
}

// Reacts only to a unique name losing its owner, meaning the caller left: its cached uid goes,
// then each listener gets the name.
void Callers::on_name_owner_changed(GDBusConnection *, const char *, const char *, const char *,
                                    const char *, GVariant *parameters, gpointer data) {
    const char *name = nullptr;
    const char *old_owner = nullptr;
    const char *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (name[0] != ':' || new_owner[0] != '\0')
        return;
    Callers &state = *static_cast<Callers *>(data);
    state.uids_.erase(name);
    std::string gone(name);
    // A listener may add listeners; those hear from the next departure on.
    std::size_t count = state.listeners_.size();
    // The count is taken first, and listeners are indexed rather than iterated, because a listener
    // that adds one may reallocate listeners_.
    for (std::size_t i = 0; i < count; ++i)
        state.listeners_[i](gone);
}

// Subscribes once per connection; on a new connection the cached uids are cleared, since they came
// from another bus.
void Callers::watch(GDBusConnection *connection) {
    if (connection == nullptr || watched_ == connection)
        return;
    watched_ = connection;
    uids_.clear();
    subscription_ = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this,
        nullptr);
}

void Callers::hand_on(Waiting waiting, uid_t uid) {
    waiting.call.set_uid(uid);
    waiting.identified(std::move(waiting.call));
}

void Callers::on_uid(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Asked> asked(static_cast<Asked *>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    Callers &state = *asked->callers;
    // Extracted before the reply is checked, so the entry is gone either way and a later call from
    // this sender asks the bus again.
    auto node = state.asking_.extract(asked->sender);
    if (reply == nullptr) {
        QLOG_DEBUG("no uid for caller %s: %s", asked->sender.c_str(), error->message);
        return;  // its calls answer their failure as they go
    }
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    // The bus sends a caller's departure after this answer, never before it.
    state.uids_[asked->sender] = uid;
    // An empty node means no calls wait under this sender; the uid stays cached.
    if (node.empty())
        return;
    for (auto &waiting : node.mapped())
        hand_on(std::move(waiting), uid);
}

// For example, two calls from ":1.5" before any reply: the first inserts into asking_ and sends
// the query; the second only appends and returns; the reply hands both on in that order.
void Callers::quil_identify_caller(PendingCall call, std::function<void(PendingCall)> identified) {
    QUIL_ASSERT_MAIN_LOOP();
    GDBusConnection *connection = call.connection();
    // Watching starts before the query, so a departure that follows the answer is heard and drops
    // the cached uid.
    watch(connection);
    if (auto it = uids_.find(call.sender()); it != uids_.end()) {
        hand_on(Waiting{std::move(call), std::move(identified)}, it->second);
        return;
    }
    if (connection == nullptr || !g_dbus_is_unique_name(call.sender().c_str())) {
        QLOG_ERR("caller without a unique bus name, cid 0x%04x refused!",
                 static_cast<unsigned>(call.cid()));
        return;  // answered with the failure reply
    }
    std::string sender = call.sender();
    auto [it, first] = asking_.try_emplace(sender);
    it->second.push_back(Waiting{std::move(call), std::move(identified)});
    if (!first)
        return;
    // No time-out of its own (-1 is the default). The Asked is released here and taken back by
    // on_uid.
    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixUser",
                           g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_uid,
                           std::make_unique<Asked>(Asked{this, sender}).release());
}

void Callers::on_departure(std::function<void(std::string_view sender)> left) {
    QUIL_ASSERT_MAIN_LOOP();
    // Listeners are never removed; they run in the order added.
    listeners_.push_back(std::move(left));
}
