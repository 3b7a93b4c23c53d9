// SPDX-License-Identifier: GPL-2.0-or-later
#include "hardware_tables.h"

#include <array>

namespace {

// A built-in module, as a literal.
struct BuiltinModule {
    const char *name;
    uint8_t bus;
    uint16_t vendor;
    uint16_t product;
    // Set only on the KT500 row, whose vendor field is 0.
    bool any_vendor;
    uint16_t pci_class;
    const char *mbim_port;
    const char *at_port;
    ModuleMode mode;
};

// Each row it builds is named KT300-WW-00, with MBIM prefix "cdc-wdm", no PCI class and normal
// mode; only the ids and the AT port differ from row to row.
constexpr BuiltinModule usb_module(uint16_t vendor, uint16_t product, const char *at_port) {
    return {"KT300-WW-00", BUS_USB,           vendor, product, false, 0, "cdc-wdm",
            at_port,       ModuleMode::normal};
}

// The KT500's vendor was never known (it was told by its class and device id alone).
constexpr std::array kModules = {
    usb_module(0x3f1e, 0x0a12, "ttyUSB1"),
    usb_module(0x3f1e, 0x0a13, "ttyUSB"),
    usb_module(0x3f1e, 0x0a14, "ttyUSB1"),
    usb_module(0x4a7d, 0x8109, "ttyUSB"),
    usb_module(0x4a7d, 0x8111, "ttyUSB"),
    usb_module(0x4a7d, 0x8113, "ttyUSB"),
    usb_module(0x4a7d, 0x8115, "ttyUSB"),
    BuiltinModule{"QC-EDL", BUS_USB, 0x05c6, 0x9008, false, 0, "", "", ModuleMode::download},
    BuiltinModule{"QC-FASTBOOT", BUS_USB, 0x3f1e, 0xf00f, false, 0, "", "", ModuleMode::bootloader},
    BuiltinModule{"KT500-WW-00", BUS_PCIE, 0, 0x5e86, true, 0x0d40, "", "wwan0at0",
                  ModuleMode::normal},
};

// One built-in laptop: its SKU id and the sysfs GPIO number of the module's reset line.
struct BuiltinSku {
    const char *sku;
    int32_t gpio;
};

// Searched in this order: the first SKU id found in the firmware's text wins.
constexpr std::array<BuiltinSku, 23> kSkus = {{
    {"0CB2", 717}, {"0CB3", 717}, {"0CB4", 595}, {"0CC1", 883}, {"0CC4", 883}, {"0CC5", 595},
    {"0CC3", 595}, {"0CB5", 717}, {"0CB7", 595}, {"0CB9", 717}, {"0CBA", 717}, {"0CBB", 717},
    {"0CBC", 595}, {"0CBD", 883}, {"0CBF", 883}, {"0C99", 647}, {"0C9A", 647}, {"0C97", 596},
    {"0C98", 596}, {"0CC0", 0},   {"0C0D", 595}, {"0B03", 595}, {"0C0B", 595},
}};

}  // namespace

// Copies the literals one for one in the order of kModules, which is the search order; the
// trailing {} value-initialises the row's last member, which the literal has no value for.
Catalogue quil_builtin_modules() {
    Catalogue rows;
    // Sized once from the fixed table, so no push_back reallocates.
    rows.reserve(kModules.size());
    for (const BuiltinModule &m : kModules)
        rows.push_back(ModuleRow{m.name,
                                 m.bus,
                                 m.vendor,
                                 m.product,
                                 m.any_vendor,
                                 m.pci_class,
                                 m.mbim_port,
                                 m.at_port,
                                 m.mode,
                                 {}});
    return rows;
}

// Each SKU becomes a row with its gpio set, no chip label, offset 0 and an empty source, the mark
// of a built-in row; kSkus order is kept, so the first match found still wins.
std::vector<SkuRow> quil_builtin_skus() {
    std::vector<SkuRow> rows;
    rows.reserve(kSkus.size());
    for (const BuiltinSku &s : kSkus)
        rows.push_back(SkuRow{s.sku, s.gpio, {}, 0, {}});
    return rows;
}
