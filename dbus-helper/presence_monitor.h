// SPDX-License-Identifier: GPL-2.0-or-later
// Presence of the module, one object on the main loop: the start-up search, then the
// udev monitor, whose descriptor is a main-loop source. Every search reads the USB
// devices and PCI functions in sysfs, on the loop, one search per event in the order of
// the events (an arrival's 2 s pause holds the next ones back). The object owns the
// module's state: absent, normal (at work), bootloader (fastboot ids) or download (EDL
// ids). Every change is logged once and published as the property moduleState; an
// arrival or a removal is also told as cellularState and with control messages 1, 2
// and 16 to the MBIM helper (only a module at work has an MBIM port to announce).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

enum class ModuleState { absent, normal, bootloader, download };

// "absent", "normal", "bootloader", "download": the values of moduleState.
std::string_view module_state_text(ModuleState state);

// Main loop, once: the start-up search begins (two passes of 20 attempts 3 s apart
// until the module is found); the udev monitor follows it.
void quil_presence_start();

// Main loop, at the end: the udev monitor and every timer go.
void quil_presence_stop();

// Main loop: the module's state, and the catalogue row it was found by last (kept after
// its removal; nullopt before it was ever found).
ModuleState quil_presence_state();
std::optional<std::size_t> quil_presence_row();

// Main loop: `listener` runs after every change of the state.
void quil_presence_on_change(std::function<void(ModuleState)> listener);

// Main loop: a search now, after the events already waiting (after the start-up
// search when that still runs). `done` gets the state it leaves.
void quil_presence_check(std::function<void(ModuleState)> done);

// Main loop: announces the module to the MBIM helper again (control messages 1 and 16)
// when it is at work; nothing otherwise. For an MBIM helper that started after the
// module was found.
void quil_helper_announce_module_again();
