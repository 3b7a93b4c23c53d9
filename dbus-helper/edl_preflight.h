// SPDX-License-Identifier: GPL-2.0-or-later
// What an EDL flash checks before it makes its work space: the payload, every source
// of the copy table (each directory of root's alone holding regular, readable files of
// root's that nobody else may write, and the rawprogram file), and the laptop's power.
// A request that fails any of it is refused; nothing is made, run or shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "edl_payload.h"
#include "edl_work_space.h"
#include "power_supply.h"

// The start of every refusal text; the reason follows it.
inline constexpr std::string_view EDL_REFUSED = "edl flash refused: ";

// Empty and *fields filled when the flash may begin; otherwise why not, e.g. "payload
// names no md field", "/opt/.../A1 is writable by group or others", "on battery at
// 20 %, connect AC power".
std::optional<std::string> quil_edl_preflight(std::string_view payload, QdlPayload *fields,
                                              const std::string &package_dir = QDL_PACKAGE_DIR,
                                              const char *power_dir = quil::kPowerSupplyDir);
