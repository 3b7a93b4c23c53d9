// SPDX-License-Identifier: GPL-2.0-or-later
// The D-Bus face of the daemon: the bus name, the exported object and the signal
// helpers of the flashing code.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quillon-helper-gdbus-generated.h"

// Asks for "com.quillon.helper" on the system bus; the bus callbacks run later from
// the main loop. Losing or never getting the name does not stop the daemon.
// `settled` runs once on the main loop, when the name was first acquired (its object
// exported) or lost: what is published on the object starts from there.
void quil_register_helper_service(std::function<void()> settled);

// Any thread: the exported object, through which every signal is emitted; null until the
// bus name has been acquired.
QuillonGdbusHelper *quil_helper_skeleton();
// Before any thread: `skeleton` stands for the exported object, in a harness without a
// bus (the fuzzers); kept for the life of the process.
void quil_helper_service_adopt_skeleton(QuillonGdbusHelper *skeleton);

// Main loop, while stopping: gives the name up (no new caller reaches the daemon).
void quil_helper_service_release_name();
// Main loop: writes out everything queued on the bus connection; `done` runs from the
// main loop afterwards. Without `done` it waits for the write instead (the last step of
// a stop). Without a connection `done` runs at once.
void quil_helper_service_flush(void (*done)());

// Emit "edl-status" / "fastboot-status" through the exported object when it is set; safe
// from any thread.
void emit_edl_flash_status_signal(const char *status);
void emit_fastboot_flash_status_signal(const char *status);

// Emit "flash-progress" (kind "fastboot" or "edl", a percentage) through the exported object
// when it is set; safe from any thread. A percentage above 99 goes out as 99: 100 means
// that the flashed module is back (emit_flash_finished_signal).
void emit_flash_progress_signal(const char *kind, int percent);

// Main loop: flashProgress(kind, 100), the flashed module back in normal mode.
void emit_flash_finished_signal(const char *kind);

// Main loop: the read-only properties moduleState and flashRunning. The values are kept
// here and given to every skeleton made later; a change emits PropertiesChanged.
void quil_helper_service_set_module_state(std::string_view state);
void quil_helper_service_set_flash_running(std::string_view kind, int percent);
void quil_helper_service_set_firmware_version(std::string_view version);

// Main loop (or before it runs): the read-only properties moduleRow (key, name, mode,
// where the row came from) and resetLine (SKU, gpiochip line, GPIO number or -1, where
// the row came from), kept here as the two above.
struct ModuleRowProperty {
    std::string key, name, mode, source;
};
struct ResetLineProperty {
    std::string sku, line;
    int gpio = -1;
    std::string source;
};
void quil_helper_service_set_module_row(ModuleRowProperty row);
void quil_helper_service_set_reset_line(ResetLineProperty line);
