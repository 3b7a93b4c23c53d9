// SPDX-License-Identifier: GPL-2.0-or-later
// The D-Bus face of the daemon: the bus name, the exported object, its properties and
// the signal helpers of the flashing code.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "once.h"
#include "quillon-helper-gdbus-generated.h"

class FlashHistory;
class RequestTransmitter;

// The read-only properties moduleRow (key, name, mode, where the row came from) and
// resetLine (SKU, gpiochip line, GPIO number or -1, where the row came from).
struct ModuleRowProperty {
    std::string key, name, mode, source;
};
struct ResetLineProperty {
    std::string sku, line;
    int gpio = -1;
    std::string source;
};

// The bus name and the exported object; made in main before any thread, and lives as
// long as the loop runs. While it lives the forwards below reach it. Main loop only,
// but for skeleton().
class HelperService {
  public:
    HelperService();
    HelperService(const HelperService &) = delete;
    HelperService &operator=(const HelperService &) = delete;
    ~HelperService();

    // Asks for "com.quillon.helper" on the system bus; the bus callbacks run later from
    // the main loop. Losing or never getting the name does not stop the daemon.
    // `settled` runs once on the main loop, when the name was first acquired (its object
    // exported) or lost: what is published on the object starts from there.
    void register_name(std::function<void()> settled);  // see quil_register_helper_service

    // Before register_name: the sendMesg calls of every object exported go to
    // `requests`, which outlives the loop.
    // GetFlashHistory is answered from `history`, which outlives the loop too.
    void serve_requests_with(RequestTransmitter &requests, FlashHistory &history) {
        requests_ = &requests;
        history_ = &history;
    }

    // Any thread: the exported object, through which every signal is emitted; null until
    // the bus name has been acquired.
    QuillonGdbusHelper *skeleton() const { return skeleton_.load(); }
    // Before any thread: `skeleton` stands for the exported object, in a harness without
    // a bus (the fuzzers); kept for the life of the process.
    void adopt_skeleton(QuillonGdbusHelper *skeleton) { skeleton_.store(skeleton); }

    // While stopping: gives the name up (no new caller reaches the daemon).
    void release_name();
    // Writes out everything queued on the bus connection; `done` runs from the main loop
    // afterwards. Without `done` it waits for the write instead (the last step of a
    // stop). Without a connection `done` runs at once.
    void flush(quil::Once<void()> done);

    // flashProgress(kind, 100), the flashed module back in normal mode.
    void emit_flash_finished_signal(const char *kind);

    // The read-only properties moduleState, flashRunning, firmwareVersion, moduleRow and
    // resetLine (the last also before the loop runs). The values are kept here and given
    // to every skeleton made later; a change emits PropertiesChanged.
    void set_module_state(std::string_view state);
    void set_flash_running(std::string_view kind, int percent);
    void set_firmware_version(std::string_view version);
    void set_module_row(ModuleRowProperty row);
    void set_reset_line(ResetLineProperty line);

  private:
    static void bus_acquired(GDBusConnection *connection, const gchar *name, gpointer data);
    static void bus_name_acquired(GDBusConnection *connection, const gchar *name, gpointer data);
    static void bus_name_lost(GDBusConnection *connection, const gchar *name, gpointer data);
    static void on_flushed(GObject *source, GAsyncResult *result, gpointer data);

    std::atomic<QuillonGdbusHelper *> skeleton_{nullptr};
    RequestTransmitter *requests_ = nullptr;
    FlashHistory *history_ = nullptr;
    guint owner_id_ = 0;
    GDBusConnection *connection_ = nullptr;
    quil::Once<void()> flushed_;
    std::function<void()> settled_;
    std::string module_state_ = "absent";
    std::string flash_kind_;
    int flash_percent_ = -1;
    ModuleRowProperty module_row_;
    ResetLineProperty reset_line_;
    std::string firmware_version_;
};

// Main, before the loop runs: service.register_name(settled), with its log line.
void quil_register_helper_service(HelperService &service, std::function<void()> settled);

// Forwards to the service main made, for the code that does not hold it (the EDL
// flash, the control messages).

// Any thread: the exported object; null until the bus name has been acquired (or
// without a service).
QuillonGdbusHelper *quil_helper_skeleton();

// Emit "edl-status" / "fastboot-status" through the exported object when it is set;
// safe from any thread.
void emit_edl_flash_status_signal(const char *status);
void emit_fastboot_flash_status_signal(const char *status);

// Emit "flash-progress" (kind "fastboot" or "edl", a percentage) through the exported
// object when it is set, and tell the flash watch; safe from any thread. A percentage
// above 99 goes out as 99: 100 means that the flashed module is back
// (HelperService::emit_flash_finished_signal).
void emit_flash_progress_signal(const char *kind, int percent);
