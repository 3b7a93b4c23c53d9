// SPDX-License-Identifier: GPL-2.0-or-later
// The module's hardware reset line: a sysfs GPIO chosen by the laptop's SKU id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware_tables.h"

// The SKU rows in use: the hardware files' rows (ResetLine resolved through the
// gpiochips of `sys_root`, a row whose line is not there warned of and left out) merged
// with the built-in ones. At start, before the SKU is looked up.
void quil_reset_line_rows(const std::vector<SkuRow> &files, const std::string &sys_root = "/sys");

// The sysfs number of line `offset` of the gpiochip labelled `label` (its base plus the
// offset, below its ngpio); nullopt when there is no such chip or line.
std::optional<int32_t> quil_resolve_reset_line(std::string_view label, unsigned offset,
                                               const std::string &sys_root = "/sys");

// The first SKU row in use whose SKU id occurs anywhere in text; null when none does.
const SkuRow *quil_sku_row_for(std::string_view text);

// The GPIO of the first SKU row in use whose SKU id occurs anywhere in text; -1 when
// none does.
int32_t quil_skuid_gpio_lookup(std::string_view text);

// The row the reset line was chosen by at start; null when none was. The SKU id read.
const SkuRow *quil_reset_line_row();
const std::string &quil_reset_line_sku();

// The firmware's SKU id of the laptop, as the kernel shows it.
inline constexpr const char *SKUID_PATH = "/sys/class/dmi/id/product_sku";

// Reads the SKU text (its first word, at most 32 bytes, from SKUID_PATH) into buffer,
// which holds at least 33 bytes; empty when the file is missing or unreadable. 0.
inline constexpr std::size_t SKUID_TEXT_SIZE = 32;
int quillon_get_skuid(char *buffer);

// The SKU id in the text of the SKU attribute: its first word, at most 32 bytes.
std::string_view quil_skuid_of(std::string_view attribute);

// Sets the reset GPIO from the SKU text. 0 when a row matched, -1 otherwise.
int quillon_get_current_mackine_hwreset_gpio(const char *skuid);

// Exports the GPIO when it is not yet exported and drives it to 1. 0 or -1.
int quillon_hwreset_gpio_init_sub(int32_t gpio);

// Writes the value to /sys/class/gpio/gpio<gpio>/value. 0 when the file took it, -1
// when it could not be opened or the write was refused.
int quillon_hwreset_gpio_set(int32_t gpio, int value);

// Start-up: SKU, table, export, value 1. 0 or -1; failures are logged.
int quillon_hwreset_gpio_init();

// The reset pulse of request 0x2003: 0 then 1 on the reset GPIO. 0 or -1.
int quillon_reset_modem_hw_ready();
