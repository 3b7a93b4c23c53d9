// SPDX-License-Identifier: GPL-2.0-or-later
#include "follow.h"

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include "output.h"

namespace quilctl {

namespace {

// How long a flash may stay silent before quilctl stops following it.
constexpr unsigned kQuietLimitSeconds = 30 * 60;
// flashProgress(kind, 100): the flashed module is back.
constexpr int kModuleBack = 100;
constexpr int kPropertyTimeoutMs = 5000;
// The firmware version, which the module back tells.
constexpr int32_t kFirmwareVersionCid = 0x1002;

struct FlashTexts {
    int32_t cid;
    const char *kind;           // the flashProgress kind
    const char *status_signal;  // the GObject signal of the status texts
    std::string_view ok;
    std::string_view fail;
};

constexpr FlashTexts kFastboot = {0x100a, "fastboot", "fastboot-status", "fastboot flash ok",
                                  "fastboot flash fail"};
constexpr FlashTexts kEdl = {0x2004, "edl", "edl-status", "flash ok", "flash fail"};

struct MainLoopUnref {
    void operator()(GMainLoop *loop) const { g_main_loop_unref(loop); }
};

// A GLib source that is removed when its owner goes.
class Source {
  public:
    Source() = default;
    ~Source() { reset(); }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    void reset(guint id = 0) {
        if (id_ != 0)
            g_source_remove(id_);
        id_ = id;
    }
    // The source ended itself (its callback returned G_SOURCE_REMOVE).
    void forget() { id_ = 0; }

  private:
    guint id_ = 0;
};

// A GObject signal handler that is disconnected when its owner goes.
class Handler {
  public:
    Handler(gpointer instance, const char *signal, GCallback callback, gpointer data)
        : instance_(instance), id_(g_signal_connect(instance, signal, callback, data)) {}
    ~Handler() { g_signal_handler_disconnect(instance_, id_); }
    Handler(const Handler &) = delete;
    Handler &operator=(const Handler &) = delete;

  private:
    gpointer instance_;
    gulong id_;
};

// A subscription to the PropertiesChanged signals of the helper's interface, ended
// when its owner goes. The callback gets the changed properties (a{sv}).
class PropertiesWatch {
  public:
    using Changed = void (*)(GVariant *changed, gpointer data);
    PropertiesWatch(GDBusConnection *bus, Changed changed, gpointer data)
        : bus_(bus), changed_(changed), data_(data) {
        id_ = g_dbus_connection_signal_subscribe(
            bus, HELPER_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged", HELPER_PATH,
            HELPER_INTERFACE, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    }
    ~PropertiesWatch() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
    PropertiesWatch(const PropertiesWatch &) = delete;
    PropertiesWatch &operator=(const PropertiesWatch &) = delete;

  private:
    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                          const gchar *, GVariant *parameters, gpointer data) {
        auto *self = static_cast<PropertiesWatch *>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
            return;
        g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
        self->changed_(changed, self->data_);
    }

    GDBusConnection *bus_;
    Changed changed_;
    gpointer data_;
    guint id_ = 0;
};

// Whether a changed flashRunning says that no flash runs any more.
bool flash_over(GVariant *changed) {
    g_autoptr(GVariant) value =
        g_variant_lookup_value(changed, "flashRunning", G_VARIANT_TYPE("(si)"));
    if (!value)
        return false;
    const gchar *kind = nullptr;
    gint32 percent = -1;
    g_variant_get(value, "(&si)", &kind, &percent);
    return *kind == '\0';
}

struct Follow {
    const FlashTexts &texts;
    const HelperClient &client;
    ProgressView view;
    std::unique_ptr<GMainLoop, MainLoopUnref> loop{g_main_loop_new(nullptr, FALSE)};
    Source quiet;
    std::optional<Exit> result;
    std::string why;
    // A helper that tells flashRunning finishes a flash with flashProgress(kind, 100)
    // once the module is back; an older one with the final status.
    bool waits_for_return = false;
    bool written = false;  // the final status said "ok"

    Follow(const FlashTexts &t, const HelperClient &c, bool json)
        : texts(t), client(c), view(json, t.kind) {}

    void end(Exit status, std::string message = {}) {
        if (result)
            return;
        result = status;
        why = std::move(message);
        g_main_loop_quit(loop.get());
    }
    void heard() { quiet.reset(g_timeout_add_seconds(kQuietLimitSeconds, on_quiet, this)); }

    static gboolean on_quiet(gpointer data) {
        auto *self = static_cast<Follow *>(data);
        self->quiet.forget();
        self->end(Exit::failed, "no word from the flash for " +
                                    std::to_string(kQuietLimitSeconds / 60) + " minutes");
        return G_SOURCE_REMOVE;
    }
    static void on_progress(QuillonGdbusHelper *, const gchar *kind, gint percent, gpointer data) {
        auto *self = static_cast<Follow *>(data);
        if (self->result || g_strcmp0(kind, self->texts.kind) != 0)
            return;
        self->heard();
        self->view.progress(percent);
        if (percent == kModuleBack && self->written)
            self->end(Exit::ok);
    }
    static void on_status(QuillonGdbusHelper *, const gchar *status, gpointer data) {
        auto *self = static_cast<Follow *>(data);
        if (self->result || status == nullptr)
            return;
        self->heard();
        self->view.status(status);
        if (self->texts.ok == status) {
            self->written = true;
            if (!self->waits_for_return)
                self->end(Exit::ok);
        } else if (self->texts.fail == status) {
            self->end(Exit::failed, "the flash failed");
        }
    }
    // The helper gave up waiting for the module after the flash.
    static void on_properties(GVariant *changed, gpointer data) {
        auto *self = static_cast<Follow *>(data);
        if (self->result || !self->written || !flash_over(changed))
            return;
        std::string state = "somewhere else";
        if (g_autoptr(GVariant) value = self->client.property("moduleState", kPropertyTimeoutMs))
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                state = g_variant_get_string(value, nullptr);
        if (state == "normal")
            self->end(Exit::failed, "the module came back but did not tell its firmware version");
        else
            self->end(Exit::failed,
                      "the module did not come back after the flash (it is " + state + ")");
    }
    static void on_owner(GObject *proxy, GParamSpec *, gpointer data) {
        g_autofree gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy));
        if (owner == nullptr)
            static_cast<Follow *>(data)->end(Exit::failed, "the helper left the bus");
    }
    static gboolean on_interrupt(gpointer data) {
        static_cast<Follow *>(data)->end(Exit::failed, "stopped following; the flash goes on");
        return G_SOURCE_CONTINUE;
    }
};

// The firmware version of the module back after a flash: "module back with firmware
// X", or with --json the reply of 0x1002.
Exit print_firmware(const HelperClient &client, const CallOptions &options) {
    Reply reply;
    CallFailure failure;
    if (client.send(options.serviceid, kFirmwareVersionCid, "", options.timeout_ms, &reply,
                    &failure) != Exit::ok)
        return fail_call(options.mode, "fw-version", failure);
    if (options.mode.json || reply.rtcode != 0)
        return print_reply(reply, "fw-version", options.mode);
    std::printf("module back with firmware %s\n", reply.payload.c_str());
    std::fflush(stdout);
    return Exit::ok;
}

}  // namespace

Exit run_flash(const HelperClient &client, const CallOptions &options, int32_t cid,
               std::string_view label, std::string_view payload) {
    const FlashTexts &texts = cid == kEdl.cid ? kEdl : kFastboot;
    Follow follow(texts, client, options.mode.json);
    QuillonGdbusHelper *proxy = client.proxy();
    Handler progress(proxy, "flash-progress", G_CALLBACK(Follow::on_progress), &follow);
    Handler status(proxy, texts.status_signal, G_CALLBACK(Follow::on_status), &follow);
    Handler owner(proxy, "notify::g-name-owner", G_CALLBACK(Follow::on_owner), &follow);
    PropertiesWatch properties(g_dbus_proxy_get_connection(client.gproxy()), Follow::on_properties,
                               &follow);
    Source sigint, sigterm;
    sigint.reset(g_unix_signal_add(SIGINT, Follow::on_interrupt, &follow));
    sigterm.reset(g_unix_signal_add(SIGTERM, Follow::on_interrupt, &follow));

    Reply reply;
    CallFailure failure;
    if (client.send(options.serviceid, cid, payload, options.timeout_ms, &reply, &failure) !=
        Exit::ok)
        return fail_call(options.mode, label, failure);
    // The answer that the flash was started; its progress says the rest.
    if (options.mode.json || reply.rtcode != 0) {
        Exit answered = print_reply(reply, label, options.mode);
        if (answered != Exit::ok)
            return answered;
    }

    // The helper runs now; one that tells no flashRunning finishes with the status.
    g_autoptr(GVariant) running = client.property("flashRunning", kPropertyTimeoutMs);
    follow.waits_for_return = running != nullptr;
    follow.heard();
    if (!follow.result)
        g_main_loop_run(follow.loop.get());
    if (*follow.result != Exit::ok)
        return fail(options.mode, *follow.result, std::string(label) + ": " + follow.why);
    if (!follow.waits_for_return)
        return Exit::ok;
    return print_firmware(client, options);
}

namespace {

void on_any_signal(GDBusProxy *, const gchar *, const gchar *member, GVariant *parameters,
                   gpointer data) {
    print_signal(member, parameters, *static_cast<bool *>(data));
}

void on_properties_changed(GVariant *changed, gpointer data) {
    GVariantIter iter;
    g_variant_iter_init(&iter, changed);
    const gchar *name = nullptr;
    GVariant *value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        print_property(name, value, *static_cast<bool *>(data));
        g_variant_unref(value);
    }
}

gboolean on_stop(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_CONTINUE;
}

}  // namespace

Exit run_monitor(const HelperClient &client, const OutputMode &mode) {
    std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));
    bool json = mode.json;
    Handler any(client.gproxy(), "g-signal", G_CALLBACK(on_any_signal), &json);
    GDBusConnection *bus = g_dbus_proxy_get_connection(client.gproxy());
    PropertiesWatch properties(bus, on_properties_changed, &json);
    // The bus has taken the subscription's match rule once it answers a later call.
    g_autoptr(GVariant) id = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    static_cast<void>(id);  // only its arrival counts
    Source sigint, sigterm;
    sigint.reset(g_unix_signal_add(SIGINT, on_stop, loop.get()));
    sigterm.reset(g_unix_signal_add(SIGTERM, on_stop, loop.get()));
    // The proxy's match rule is in place: the bus answered its name-owner query, which
    // went out after it.
    std::fprintf(stderr, "quilctl: monitoring %s%s\n", HELPER_NAME,
                 client.has_owner() ? "" : " (not on the bus yet)");
    g_main_loop_run(loop.get());
    return Exit::ok;
}

}  // namespace quilctl
