// SPDX-License-Identifier: GPL-2.0-or-later
#include "at_port_holder.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "log.h"
#include "loop_timer.h"
#include "modem_manager_modems.h"

namespace {

constexpr const char *kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
// A ModemManager at work answers within milliseconds; a hung bus or ModemManager must
// not leave a question open for good (no later one would be asked).
constexpr gint kCallTimeoutMs = 3000;
constexpr guint kQuestionBoundMs = 5000;
// At most one question, and so one Warning, a minute.
constexpr gint64 kLookIntervalUs = 60 * G_USEC_PER_SEC;

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using ConnectionRef = std::unique_ptr<GDBusConnection, ObjectUnref>;
using CancellableRef = std::unique_ptr<GCancellable, ObjectUnref>;

// One question in flight, owned by the step that waits for the bus. A connection of its
// own, closed with it: nothing stays connected between questions, and the bus going
// away never ends the daemon (a shared bus connection would).
struct HolderQuestion {
    std::string port;
    quil::Once<void(std::optional<std::string>)> done;
    CancellableRef cancellable{g_cancellable_new()};
    ConnectionRef connection;
    quil::LoopTimer bound;  // cancels the question when the bus does not answer in time

    HolderQuestion() = default;
    HolderQuestion(const HolderQuestion &) = delete;
    HolderQuestion &operator=(const HolderQuestion &) = delete;
    ~HolderQuestion() {
        if (connection)
            g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
    }

    void answer(std::optional<std::string> modem) {
        if (done)
            done(std::move(modem));
    }
};
using QuestionPtr = std::unique_ptr<HolderQuestion>;

void modems_listed(GObject *source, GAsyncResult *result, gpointer data) {
    QuestionPtr question(static_cast<HolderQuestion *>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // Also the answer when ModemManager is not on the bus.
        QLOG_DEBUG("ModemManager did not list its modems: %s", error->message);
        question->answer(std::nullopt);
        return;
    }
    const std::string &port = question->port;
    std::optional<ModemManagerModem> modem =
        quil_mm_find_modem(reply, [&port](std::string_view listed, uint32_t type) {
            return quil_mm_port_holds(listed, type, port);
        });
    question->answer(modem ? std::optional<std::string>(std::move(modem->path)) : std::nullopt);
}

void bus_connected(GObject *, GAsyncResult *result, gpointer data) {
    QuestionPtr question(static_cast<HolderQuestion *>(data));
    g_autoptr(GError) error = nullptr;
    question->connection.reset(g_dbus_connection_new_finish(result, &error));
    if (!question->connection) {
        QLOG_DEBUG("no system bus to ask ModemManager: %s", error->message);
        question->answer(std::nullopt);
        return;
    }
    GDBusConnection *connection = question->connection.get();
    GCancellable *cancellable = question->cancellable.get();
    g_dbus_connection_call(connection, MM_BUS_NAME, MM_OBJECT_PATH, kObjectManagerInterface,
                           "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable,
                           modems_listed, question.release());
}

}  // namespace

void quil_mm_ask_port_holder(std::string port,
                             std::function<void(std::optional<std::string> modem)> done) {
    auto question = std::make_unique<HolderQuestion>();
    question->port = std::move(port);
    question->done = std::move(done);
    g_autoptr(GError) error = nullptr;
    g_autofree char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
        QLOG_DEBUG("no system bus to ask ModemManager: %s", error->message);
        question->answer(std::nullopt);
        return;
    }
    // The socket is made here, on the main loop: libmbim closes a device's socket twice,
    // and a descriptor another thread made between the two closes would be lost (GLib's
    // own connect would make it in its worker pool). Connecting to the local bus socket
    // does not wait; the handshake that follows goes on without us.
    GCancellable *cancellable = question->cancellable.get();
    g_autoptr(GIOStream) stream =
        g_dbus_address_get_stream_sync(address, nullptr, cancellable, &error);
    if (stream == nullptr) {
        QLOG_DEBUG("no system bus to ask ModemManager: %s", error->message);
        question->answer(std::nullopt);
        return;
    }
    question->bound.start(std::chrono::milliseconds(kQuestionBoundMs),
                          [cancellable] { g_cancellable_cancel(cancellable); });
    g_dbus_connection_new(
        stream, nullptr,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, bus_connected, question.release());
}

void AtPortHolderCheck::after_exchange(std::string_view port) {
    quil::run_in_main_loop([this, port = std::string(port)] { look(port); },
                           G_PRIORITY_DEFAULT_IDLE);
}

void AtPortHolderCheck::look(std::string port) {
    gint64 now = g_get_monotonic_time();
    if (asking_ || (asked_ && now - last_ < kLookIntervalUs))
        return;
    asking_ = true;
    asked_ = true;
    last_ = now;
    quil_mm_ask_port_holder(port, [this, port](std::optional<std::string> modem) {
        asking_ = false;
        if (!modem) {
            QLOG_DEBUG("ModemManager does not hold AT port /dev/%s", port.c_str());
            return;
        }
        QLOG_WARN(
            "AT port /dev/%s is held by ModemManager (%s), which takes answers of the helper's "
            "AT commands: the udev rule %s keeps ModemManager off it",
            port.c_str(), modem->c_str(), AT_PORT_UDEV_RULE);
    });
}
