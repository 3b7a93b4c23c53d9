// SPDX-License-Identifier: GPL-2.0-or-later
// The hardware the daemons know without any file: the cellular modules (by their
// numeric ids) and the laptops' SKU ids with the GPIO of the module's reset line. The
// one place of these tables; the hardware files (hardware_files.h) add to them and
// replace their rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module_catalogue.h"

// One laptop model: its SKU id and the module's reset line, a sysfs GPIO number or a
// line of a gpiochip (its label and the line's offset on it), resolved at start.
struct SkuRow {
    std::string sku;
    std::optional<int32_t> gpio;  // the sysfs number (built in, ResetGpio, or resolved)
    std::string chip_label;       // ResetLine: the gpiochip's label
    unsigned line_offset = 0;     // ResetLine: the line on that chip
    std::string source;           // empty: built in; otherwise the file it came from
};

// The built-in modules, in the order of the search.
Catalogue quil_builtin_modules();

// The built-in SKU rows, in the order of the search.
std::vector<SkuRow> quil_builtin_skus();
