// SPDX-License-Identifier: GPL-2.0-or-later
#include "dbus_service.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "flash_history.h"
#include "flash_watch.h"
#include "log.h"
#include "main_thread.h"
#include "request_transmitter.h"

namespace {

constexpr const char *kBusName = "com.quillon.helper";
constexpr const char *kObjectPath = "/com/quillon/helper";
constexpr const char *kHelperName = "quil-helper-dbus";

// The highest percentage a flash's own progress may show.
constexpr int kLastStepPercent = 99;
// Reserved for emit_flash_finished_signal; emit_flash_progress_signal caps a flash's own progress
// at kLastStepPercent, so 100 only ever means the module is back.
constexpr int kModuleBackPercent = 100;

// The service main made, for the forwards; set before any thread starts.
std::atomic<HelperService *> bound_service{nullptr};

// Tuple fields in the order key, name, mode, source, matching the moduleRow property's "(ssss)".
GVariant *module_row_variant(const ModuleRowProperty &row) {
    return g_variant_new("(ssss)", row.key.c_str(), row.name.c_str(), row.mode.c_str(),
                         row.source.c_str());
}

GVariant *reset_line_variant(const ResetLineProperty &line) {
    // GPIO goes out as a 32-bit int, -1 when the row has no number.
    return g_variant_new("(ssis)", line.sku.c_str(), line.line.c_str(), line.gpio,
                         line.source.c_str());
}

// GetFlashHistory: any local user may read it (no polkit); served from the main loop.
gboolean handle_get_flash_history(QuillonGdbusHelper *skeleton, GDBusMethodInvocation *invocation,
                                  guint limit, gpointer data) {
    // The limit is passed through unchanged. g_autoptr drops this function's reference once the
    // reply has been completed.
    g_autoptr(GVariant) records = static_cast<FlashHistory *>(data)->records(limit);
    quillon_gdbus_helper_complete_get_flash_history(skeleton, invocation, records);
    // TRUE tells GDBus the invocation has been handled and answered.
    return TRUE;
}

}  // namespace

HelperService::HelperService() {
    // Publishes this service to the free forwards below, such as quil_helper_skeleton.
    bound_service.store(this);
}

HelperService::~HelperService() {
    HelperService *self = this;
    // Clears the pointer only if it still names this object, so a service made later is not
    // unpublished by an older one's destruction.
    bound_service.compare_exchange_strong(self, nullptr);
    if (connection_ != nullptr)
        g_object_unref(connection_);
}

// Keeps its own reference to the connection, replacing any earlier one, for flush. With a null
// argument the earlier connection stays.
void HelperService::bus_acquired(GDBusConnection *connection, const gchar *name, gpointer data) {
    QLOG_DEBUG("Enter! name is %s", name != nullptr ? name : "(null)");
    if (connection == nullptr || name == nullptr) {
        QLOG_ERR("NULL pointer! won't register any signal!");
        return;
    }
    auto *self = static_cast<HelperService *>(data);
    if (self->connection_ != nullptr)
        g_object_unref(self->connection_);
    self->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
}

void HelperService::on_flushed(GObject *source, GAsyncResult *result, gpointer data) {
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &error))
        QLOG_DEBUG("flush failed: %s", error->message);
    auto *self = static_cast<HelperService *>(data);
    // flushed_ is emptied before done runs, so each done runs once. A flush requested from inside
    // done can then store its own callback.
    if (quil::Once<void()> done = std::exchange(self->flushed_, {}))
        done();
}

void HelperService::bus_name_acquired(GDBusConnection *connection, const gchar *name,
                                      gpointer data) {
    QLOG_DEBUG("Enter!");
    if (connection == nullptr || name == nullptr) {
        QLOG_ERR("NULL pointer! won't register any signal!");
        return;
    }
    auto *self = static_cast<HelperService *>(data);
    // The skeleton lives for the rest of the process; a name acquired again gets a
    // new one and the old one is left alone (worker threads may still hold it).
    QuillonGdbusHelper *skeleton = quillon_gdbus_helper_skeleton_new();
    // Every property is seeded from the values kept by the setters, so a skeleton made after
    // set_module_state and the others shows their latest values.
    quillon_gdbus_helper_set_daemon_version(skeleton, QUIL_HELPER_VERSION);
    quillon_gdbus_helper_set_module_state(skeleton, self->module_state_.c_str());
    quillon_gdbus_helper_set_flash_running(
        skeleton, g_variant_new("(si)", self->flash_kind_.c_str(), self->flash_percent_));
    quillon_gdbus_helper_set_module_row(skeleton, module_row_variant(self->module_row_));
    quillon_gdbus_helper_set_reset_line(skeleton, reset_line_variant(self->reset_line_));
    quillon_gdbus_helper_set_firmware_version(skeleton, self->firmware_version_.c_str());
    // Stored before export, so skeleton() and the forwards can reach the object as soon as it
    // exists, even when export then fails.
    self->skeleton_.store(skeleton);
    g_signal_connect(skeleton, "handle-send-mesg",
                     G_CALLBACK(RequestTransmitter::request_transmitter), self->requests_);
    g_signal_connect(skeleton, "handle-get-flash-history", G_CALLBACK(handle_get_flash_history),
                     self->history_);
    GError *error = nullptr;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                          kObjectPath, &error)) {
        // A failed export is only logged; the skeleton stays stored and settled still runs.
        QLOG_ERR("Error: Failed to export object. Reason: %s.",
                 error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
    }
    // Exchanging with nullptr makes settled run only once, on whichever of name acquired or name
    // lost comes first.
    if (auto settled = std::exchange(self->settled_, nullptr))
        settled();
}

void HelperService::bus_name_lost(GDBusConnection *, const gchar *, gpointer data) {
    QLOG_ERR("bus_name_lost !!!!");
    auto *self = static_cast<HelperService *>(data);
    if (auto settled = std::exchange(self->settled_, nullptr))
        settled();
}

void quil_register_helper_service(HelperService &service, std::function<void()> settled) {
    QLOG_DEBUG("enter!");
    service.register_name(std::move(settled));
}

void HelperService::register_name(std::function<void()> settled) {
    settled_ = std::move(settled);
    // this is the user data of all three callbacks and there is no destroy notify, so the service
    // must outlive the name ownership.
    owner_id_ = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                               bus_acquired, bus_name_acquired, bus_name_lost, this, nullptr);
}

void HelperService::release_name() {
    QUIL_ASSERT_MAIN_LOOP();
    // Resetting owner_id_ to 0 makes a second release a no-op.
    if (guint id = std::exchange(owner_id_, 0u); id != 0)
        g_bus_unown_name(id);
}

void HelperService::flush(quil::Once<void()> done) {
    QUIL_ASSERT_MAIN_LOOP();
    // No connection (the bus was never acquired, or a harness without a bus): done runs
    // synchronously, before flush returns.
    if (connection_ == nullptr) {
        if (done)
            done();
        return;
    }
    if (!done) {
        // Blocks the main loop until the queued messages are written; a failure is ignored.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        return;
    }
    flushed_ = std::move(done);
    // this is the user data of on_flushed, which later runs the stored done.
    g_dbus_connection_flush(connection_, nullptr, on_flushed, this);
}

void HelperService::emit_flash_finished_signal(const char *kind) {
    // Reads this service's own skeleton_ rather than going through bound_service.
    QuillonGdbusHelper *skeleton = skeleton_.load();
    if (skeleton == nullptr) {
        QLOG_DEBUG("no skeleton, %s progress %d not emitted", kind, kModuleBackPercent);
        return;
    }
    quillon_gdbus_helper_emit_flash_progress(skeleton, kind, kModuleBackPercent);
}

void HelperService::set_module_state(std::string_view state) {
    QUIL_ASSERT_MAIN_LOOP();
    // Kept even while there is no skeleton; bus_name_acquired hands it to the skeleton once one
    // exists.
    module_state_ = state;
    if (QuillonGdbusHelper *skeleton = skeleton_.load())
        quillon_gdbus_helper_set_module_state(skeleton, module_state_.c_str());
}

void HelperService::set_flash_running(std::string_view kind, int percent) {
    QUIL_ASSERT_MAIN_LOOP();
    flash_kind_ = kind;
    flash_percent_ = percent;
    if (QuillonGdbusHelper *skeleton = skeleton_.load())
        quillon_gdbus_helper_set_flash_running(
            skeleton, g_variant_new("(si)", flash_kind_.c_str(), flash_percent_));
}

void HelperService::set_module_row(ModuleRowProperty row) {
    QUIL_ASSERT_MAIN_LOOP();
    module_row_ = std::move(row);
    if (QuillonGdbusHelper *skeleton = skeleton_.load())
        quillon_gdbus_helper_set_module_row(skeleton, module_row_variant(module_row_));
}

void HelperService::set_reset_line(ResetLineProperty line) {
    QUIL_ASSERT_MAIN_LOOP();
    reset_line_ = std::move(line);
    if (QuillonGdbusHelper *skeleton = skeleton_.load())
        quillon_gdbus_helper_set_reset_line(skeleton, reset_line_variant(reset_line_));
}

void HelperService::set_firmware_version(std::string_view version) {
    QUIL_ASSERT_MAIN_LOOP();
    firmware_version_ = version;
    if (QuillonGdbusHelper *skeleton = skeleton_.load())
        quillon_gdbus_helper_set_firmware_version(skeleton, firmware_version_.c_str());
}

QuillonGdbusHelper *quil_helper_skeleton() {
    // Null when no service exists or the last one has been destroyed; otherwise that service's
    // skeleton, which may itself still be null.
    HelperService *service = bound_service.load();
    return service != nullptr ? service->skeleton() : nullptr;
}

void emit_edl_flash_status_signal(const char *status) {
    QLOG_ERR("emit_edl_flash_status_signal invoked");
    QuillonGdbusHelper *skeleton = quil_helper_skeleton();
    // A null status or a missing skeleton skips the signal, but the log line below is still
    // written.
    if (skeleton != nullptr && status != nullptr) {
        QLOG_ERR("[%s]:flash changed!:%s", kHelperName, status);
        quillon_gdbus_helper_emit_edl_status(skeleton, status);
    }
    QLOG_ERR("[%s]:flash changed!", kHelperName);
}

void emit_fastboot_flash_status_signal(const char *status) {
    QLOG_ERR("enter");
    QuillonGdbusHelper *skeleton = quil_helper_skeleton();
    if (skeleton != nullptr && status != nullptr) {
        QLOG_ERR("[%s]:flash changed!:%s", kHelperName, status);
        quillon_gdbus_helper_emit_fastboot_status(skeleton, status);
    }
    QLOG_ERR("[%s]:flash changed!", kHelperName);
}

void emit_flash_progress_signal(const char *kind, int percent) {
    // Caps the value: 120 goes out as 99, while 40 and negative values pass unchanged.
    percent = std::min(percent, kLastStepPercent);
    if (kind != nullptr)
        quil_flash_watch_progress(kind, percent);
    QuillonGdbusHelper *skeleton = quil_helper_skeleton();
    if (skeleton == nullptr || kind == nullptr) {
        QLOG_DEBUG("no skeleton, %s progress %d not emitted", kind != nullptr ? kind : "", percent);
        return;
    }
    QLOG_DEBUG("[%s]:%s progress %d", kHelperName, kind, percent);
    quillon_gdbus_helper_emit_flash_progress(skeleton, kind, percent);
}
