// SPDX-License-Identifier: GPL-2.0-or-later
#include "dbus_service.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "daemon_state.h"
#include "flash_history.h"
#include "flash_watch.h"
#include "log.h"
#include "request_transmitter.h"

namespace {

// The exported object; null until the bus name has been acquired. Set on the main loop,
// read from any thread.
std::atomic<QuillonGdbusHelper *> helper_skeleton{nullptr};

constexpr const char *kBusName = "com.quillon.helper";
constexpr const char *kObjectPath = "/com/quillon/helper";
constexpr const char *kHelperName = "quil-helper-dbus";

// The highest percentage a flash's own progress may show.
constexpr int kLastStepPercent = 99;
constexpr int kModuleBackPercent = 100;

// Main loop only: the name's owner id, the connection it is owned on and the values of
// the changing properties.
struct Service {
    guint owner_id = 0;
    GDBusConnection *connection = nullptr;
    void (*flushed)() = nullptr;
    std::function<void()> settled;
    std::string module_state = "absent";
    std::string flash_kind;
    int flash_percent = -1;
    ModuleRowProperty module_row;
    ResetLineProperty reset_line;
    std::string firmware_version;
};

Service &service() {
    static Service state;
    return state;
}

GVariant *module_row_variant(const ModuleRowProperty &row) {
    return g_variant_new("(ssss)", row.key.c_str(), row.name.c_str(), row.mode.c_str(),
                         row.source.c_str());
}

GVariant *reset_line_variant(const ResetLineProperty &line) {
    return g_variant_new("(ssis)", line.sku.c_str(), line.line.c_str(), line.gpio,
                         line.source.c_str());
}

// GetFlashHistory: any local user may read it (no polkit); served from the main loop.
gboolean handle_get_flash_history(QuillonGdbusHelper *skeleton, GDBusMethodInvocation *invocation,
                                  guint limit, gpointer) {
    g_autoptr(GVariant) records = quil_history_records(limit);
    quillon_gdbus_helper_complete_get_flash_history(skeleton, invocation, records);
    return TRUE;
}

void bus_acquired(GDBusConnection *connection, const gchar *name, gpointer) {
    QLOG_DEBUG("Enter! name is %s", name != nullptr ? name : "(null)");
    if (connection == nullptr || name == nullptr) {
        QLOG_ERR("NULL pointer! won't register any signal!");
        return;
    }
    Service &state = service();
    if (state.connection != nullptr)
        g_object_unref(state.connection);
    state.connection = G_DBUS_CONNECTION(g_object_ref(connection));
}

void on_flushed(GObject *source, GAsyncResult *result, gpointer) {
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &error))
        QLOG_DEBUG("flush failed: %s", error->message);
    if (auto done = std::exchange(service().flushed, nullptr))
        done();
}

void bus_name_acquired(GDBusConnection *connection, const gchar *name, gpointer) {
    QLOG_DEBUG("Enter!");
    if (connection == nullptr || name == nullptr) {
        QLOG_ERR("NULL pointer! won't register any signal!");
        return;
    }
    // The skeleton lives for the rest of the process; a name acquired again gets a
    // new one and the old one is left alone (worker threads may still hold it).
    QuillonGdbusHelper *skeleton = quillon_gdbus_helper_skeleton_new();
    quillon_gdbus_helper_set_daemon_version(skeleton, QUIL_HELPER_VERSION);
    const Service &state = service();
    quillon_gdbus_helper_set_module_state(skeleton, state.module_state.c_str());
    quillon_gdbus_helper_set_flash_running(
        skeleton, g_variant_new("(si)", state.flash_kind.c_str(), state.flash_percent));
    quillon_gdbus_helper_set_module_row(skeleton, module_row_variant(state.module_row));
    quillon_gdbus_helper_set_reset_line(skeleton, reset_line_variant(state.reset_line));
    quillon_gdbus_helper_set_firmware_version(skeleton, state.firmware_version.c_str());
    helper_skeleton.store(skeleton);
    g_signal_connect(skeleton, "handle-send-mesg", G_CALLBACK(request_transmitter), nullptr);
    g_signal_connect(skeleton, "handle-get-flash-history", G_CALLBACK(handle_get_flash_history),
                     nullptr);
    GError *error = nullptr;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                          kObjectPath, &error)) {
        QLOG_ERR("Error: Failed to export object. Reason: %s.",
                 error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
    }
    if (auto settled = std::exchange(service().settled, nullptr))
        settled();
}

void bus_name_lost(GDBusConnection *, const gchar *, gpointer) {
    QLOG_ERR("bus_name_lost !!!!");
    if (auto settled = std::exchange(service().settled, nullptr))
        settled();
}

}  // namespace

void quil_register_helper_service(std::function<void()> settled) {
    QLOG_DEBUG("enter!");
    service().settled = std::move(settled);
    service().owner_id =
        g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, bus_acquired,
                       bus_name_acquired, bus_name_lost, nullptr, nullptr);
}

QuillonGdbusHelper *quil_helper_skeleton() {
    return helper_skeleton.load();
}

void quil_helper_service_adopt_skeleton(QuillonGdbusHelper *skeleton) {
    helper_skeleton.store(skeleton);
}

void quil_helper_service_release_name() {
    if (guint id = std::exchange(service().owner_id, 0u); id != 0)
        g_bus_unown_name(id);
}

void quil_helper_service_flush(void (*done)()) {
    GDBusConnection *connection = service().connection;
    if (connection == nullptr) {
        if (done != nullptr)
            done();
        return;
    }
    if (done == nullptr) {
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        return;
    }
    service().flushed = done;
    g_dbus_connection_flush(connection, nullptr, on_flushed, nullptr);
}

void emit_edl_flash_status_signal(const char *status) {
    QLOG_ERR("emit_edl_flash_status_signal invoked");
    QuillonGdbusHelper *skeleton = helper_skeleton.load();
    if (skeleton != nullptr && status != nullptr) {
        QLOG_ERR("[%s]:flash changed!:%s", kHelperName, status);
        quillon_gdbus_helper_emit_edl_status(skeleton, status);
    }
    QLOG_ERR("[%s]:flash changed!", kHelperName);
}

void emit_fastboot_flash_status_signal(const char *status) {
    QLOG_ERR("enter");
    QuillonGdbusHelper *skeleton = helper_skeleton.load();
    if (skeleton != nullptr && status != nullptr) {
        QLOG_ERR("[%s]:flash changed!:%s", kHelperName, status);
        quillon_gdbus_helper_emit_fastboot_status(skeleton, status);
    }
    QLOG_ERR("[%s]:flash changed!", kHelperName);
}

void emit_flash_progress_signal(const char *kind, int percent) {
    percent = std::min(percent, kLastStepPercent);
    if (kind != nullptr)
        quil_flash_watch_progress(kind, percent);
    QuillonGdbusHelper *skeleton = helper_skeleton.load();
    if (skeleton == nullptr || kind == nullptr) {
        QLOG_DEBUG("no skeleton, %s progress %d not emitted", kind != nullptr ? kind : "", percent);
        return;
    }
    QLOG_DEBUG("[%s]:%s progress %d", kHelperName, kind, percent);
    quillon_gdbus_helper_emit_flash_progress(skeleton, kind, percent);
}

void emit_flash_finished_signal(const char *kind) {
    QuillonGdbusHelper *skeleton = helper_skeleton.load();
    if (skeleton == nullptr) {
        QLOG_DEBUG("no skeleton, %s progress %d not emitted", kind, kModuleBackPercent);
        return;
    }
    quillon_gdbus_helper_emit_flash_progress(skeleton, kind, kModuleBackPercent);
}

void quil_helper_service_set_module_state(std::string_view state) {
    Service &values = service();
    values.module_state = state;
    if (QuillonGdbusHelper *skeleton = helper_skeleton.load())
        quillon_gdbus_helper_set_module_state(skeleton, values.module_state.c_str());
}

void quil_helper_service_set_flash_running(std::string_view kind, int percent) {
    Service &values = service();
    values.flash_kind = kind;
    values.flash_percent = percent;
    if (QuillonGdbusHelper *skeleton = helper_skeleton.load())
        quillon_gdbus_helper_set_flash_running(
            skeleton, g_variant_new("(si)", values.flash_kind.c_str(), values.flash_percent));
}

void quil_helper_service_set_module_row(ModuleRowProperty row) {
    Service &values = service();
    values.module_row = std::move(row);
    if (QuillonGdbusHelper *skeleton = helper_skeleton.load())
        quillon_gdbus_helper_set_module_row(skeleton, module_row_variant(values.module_row));
}

void quil_helper_service_set_reset_line(ResetLineProperty line) {
    Service &values = service();
    values.reset_line = std::move(line);
    if (QuillonGdbusHelper *skeleton = helper_skeleton.load())
        quillon_gdbus_helper_set_reset_line(skeleton, reset_line_variant(values.reset_line));
}

void quil_helper_service_set_firmware_version(std::string_view version) {
    Service &values = service();
    values.firmware_version = version;
    if (QuillonGdbusHelper *skeleton = helper_skeleton.load())
        quillon_gdbus_helper_set_firmware_version(skeleton, values.firmware_version.c_str());
}
