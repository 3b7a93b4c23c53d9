// SPDX-License-Identifier: GPL-2.0-or-later
// What a fastboot flash checks before it touches the module: the payload, every image
// the named groups need (each a regular, readable file of root's that nobody else may
// write, in a package directory whose every directory belongs to root alone), and the
// laptop's power. A request that fails any of it is refused before the reboot command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "power_supply.h"

// The start of every refusal text; the reason follows it.
inline constexpr std::string_view FASTBOOT_REFUSED = "fastboot flash refused: ";

// Empty when the flash may begin; otherwise why not, e.g. "/opt/.../A1/appsboot.mbn
// missing", "\"..\" in a value", "on battery at 20 %, connect AC power".
std::optional<std::string> quil_fastboot_preflight(std::string_view payload,
                                                   const char *power_dir = quil::kPowerSupplyDir);
