// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the laptop's power lets a flash start: the module must not lose power
// between two images, so a flash starts only on AC power or with enough charge left.
// Read from the kernel's power supply class (/sys/class/power_supply).
#pragma once

#include <optional>
#include <string>

namespace quil {

inline constexpr const char *kPowerSupplyDir = "/sys/class/power_supply";
// The least charge a flash on battery may start with.
inline constexpr int kFlashBatteryMinimum = 30;

struct PowerState {
    bool ac_online = false;  // a supply of type Mains or USB (USB, USB_C, ...) is online
    int batteries = 0;       // the system's batteries (not those of a mouse or a headset)
    int charge = 0;          // their mean charge in per cent, 0..100; 0 without batteries
};

// Reads every supply of `dir`. A battery is one of type Battery whose scope is not
// "Device" (a device's own battery does not feed the laptop); its charge is its
// capacity, else energy_now / energy_full or charge_now / charge_full, else 0.
PowerState read_power_state(const char *dir = kPowerSupplyDir);

// Empty when a flash may start (AC online, no battery at all, or the batteries at
// kFlashBatteryMinimum per cent or more); otherwise the reason, "on battery at N %,
// connect AC power".
std::optional<std::string> flash_power_refusal(const PowerState &power);

}  // namespace quil
