// SPDX-License-Identifier: GPL-2.0-or-later
// The hardware files and the settings file: any text goes through both parsers, which
// never crash and keep only rows the daemons can act on: a module row with a name of
// printable characters and port names of node-name characters, whose key reads back as
// its ids; a SKU row with exactly one of a GPIO number and a chip line; settings within
// their bounds. Every warning names the file.
#include <algorithm>
#include <string>

#include "flash_run.h"
#include "fuzz_support.h"
#include "hardware_files.h"
#include "helper_settings.h"

using quil_fuzz::require;

namespace {

constexpr const char *kPath = "/etc/quil-helper/hardware.d/fuzz.conf";

bool node_name(const std::string &text) {
    return text.size() <= 15 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

bool printable(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quil_fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string_view text = quil_fuzz::bytes_text(data, size);
    HardwareRows rows = quil_parse_hardware_file(kPath, text);
    for (const ModuleRow &row : rows.modules) {
        require(!row.name.empty() && row.name.size() <= 31 && printable(row.name),
                "a module's name is 1..31 printable characters");
        require(node_name(row.at_port) && node_name(row.mbim_port), "port names are node names");
        require(row.bus == BUS_USB || row.bus == BUS_PCIE, "a module is on USB or PCIe");
        require(row.source == kPath, "a row names its file");
        HardwareRows again =
            quil_parse_hardware_file(kPath, "[Module " + row.key() + "]\nName=x\n");
        require(again.modules.size() == 1 && again.modules[0].key() == row.key(),
                "a row's key reads back as its ids");
    }
    for (const SkuRow &row : rows.skus) {
        require(row.gpio.has_value() != !row.chip_label.empty(),
                "a SKU row has a GPIO number or a chip line, not both");
        require(!row.sku.empty() && row.sku.size() <= 32, "a SKU id is 1..32 characters");
    }
    for (const std::string &warning : rows.warnings)
        require(warning.find(kPath) != std::string::npos, "a warning names the file");

    HelperSettings settings = quil_parse_settings(kPath, text);
    if (settings.stall_timeout)
        require(
            *settings.stall_timeout >= std::chrono::seconds(quil::kFlashStallLimitMinSeconds) &&
                *settings.stall_timeout <= std::chrono::seconds(quil::kFlashStallLimitMaxSeconds),
            "the stall timeout stays in its bounds");
    for (auto value : {settings.recovery_grace, settings.return_wait}) {
        if (value)
            require(*value <= std::chrono::seconds(3600), "a wait stays within an hour");
    }
    return 0;
}
