// SPDX-License-Identifier: GPL-2.0-or-later
#include "module_catalogue.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "hardware_tables.h"
#include "helper_queue.h"
#include "log.h"

namespace {

// A mutable copy of the built-in rows made on first use; quil_catalogue_set replaces this copy,
// and the built-in catalogue stays as it was.
Catalogue &catalogue_in_use() {
    static Catalogue rows = quil_builtin_catalogue();
    return rows;
}

}  // namespace

std::string ModuleRow::key() const {
    char text[32];
    // PCIe keys use four hex digits per field: class 0x0d40, vendor 0x1e2d, device 0x5e87 give
    // "pci:0d40:1e2d:5e87", 18 characters, well within the 32-byte buffer.
    if (bus == BUS_USB)
        return quil_usb_id_text(vendor, product);
    if (any_vendor)
        std::snprintf(text, sizeof(text), "pci:%04x:*:%04x", pci_class, product);
    else
        std::snprintf(text, sizeof(text), "pci:%04x:%04x:%04x", pci_class, vendor, product);
    return text;
}

const Catalogue &quil_builtin_catalogue() {
    static const Catalogue rows = quil_builtin_modules();
    return rows;
}

const Catalogue &quil_catalogue() {
    return catalogue_in_use();
}

void quil_catalogue_set(Catalogue rows) {
    catalogue_in_use() = std::move(rows);
}

// normal breaks out of the switch to the final return, so any value outside the enum also reads
// "normal".
std::string_view quil_module_mode_text(ModuleMode mode) {
    switch (mode) {
        case ModuleMode::bootloader:
            return "bootloader";
        case ModuleMode::download:
            return "download";
        case ModuleMode::normal:
            break;
    }
    return "normal";
}

bool quil_row_matches(const ModuleRow &row, const UsbDevice &device) {
    return row.bus == BUS_USB && row.vendor == device.vendor && row.product == device.product;
}

bool quil_row_matches(const ModuleRow &row, const PciFunction &function) {
    // The class file holds class, subclass and programming interface; a row names the
    // first two.
    return row.bus == BUS_PCIE && row.pci_class == (function.klass >> 8) &&
           (row.any_vendor || row.vendor == function.vendor) && row.product == function.device;
}

std::optional<std::size_t> quil_match_module(const Catalogue &rows,
                                             const std::vector<UsbDevice> &usb,
                                             const std::vector<PciFunction> &pci) {
    // Rows form the outer loop, so catalogue order picks the winner: row 0 matching a later device
    // beats row 1 matching the first one.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ModuleRow &row = rows[i];
        for (const UsbDevice &device : usb) {
            if (quil_row_matches(row, device))
                return i;
        }
        for (const PciFunction &function : pci) {
            if (quil_row_matches(row, function))
                return i;
        }
    }
    return std::nullopt;
}

const ModuleRow *quil_usb_row_of(const Catalogue &rows, const UsbDevice &device) {
    for (const ModuleRow &row : rows) {
        if (quil_row_matches(row, device))
            return &row;
    }
    return nullptr;
}

std::optional<std::size_t> quil_search_module(const std::string &sys_root) {
    // A bus whose directory cannot be read shows no module.
    std::vector<UsbDevice> usb = quil_usb_devices(sys_root).value_or(std::vector<UsbDevice>{});
    std::vector<PciFunction> pci =
        quil_pci_functions(sys_root).value_or(std::vector<PciFunction>{});
    const Catalogue &rows = quil_catalogue();
    std::optional<std::size_t> row = quil_match_module(rows, usb, pci);
    if (row)
        QLOG_DEBUG("get cellular name: %s", rows[*row].name.c_str());
    else
        QLOG_DEBUG("don't find any supported cellular!");
    return row;
}

// A download or bootloader row returns at once; a normal row only sets result, which a later
// device may still turn into "flashport\n" (devices [normal, download] give "flashport\n"); a
// device without a row changes nothing.
std::string_view quil_port_state_of(const Catalogue &rows, const std::vector<UsbDevice> &usb) {
    std::string_view result = "noport\n";
    for (const UsbDevice &device : usb) {
        QLOG_DEBUG("%s     %d    ", quil_usb_id_text(device.vendor, device.product).c_str(),
                   __LINE__);
        const ModuleRow *row = quil_usb_row_of(rows, device);
        if (row != nullptr && row->mode == ModuleMode::download)
            return "flashport\n";
        if (row != nullptr && row->mode == ModuleMode::bootloader)
            return "fastbootport\n";
        if (row != nullptr)
            result = "normalport\n";
        QLOG_DEBUG("don't match subpidvid   %d    ", __LINE__);
    }
    return result;
}

std::optional<std::string_view> quil_port_state(const std::string &sys_root) {
    std::optional<std::vector<UsbDevice>> usb = quil_usb_devices(sys_root);
    // Unlike quil_search_module, an unreadable USB list is reported as nullopt, not read as an
    // empty bus.
    if (!usb)
        return std::nullopt;
    std::string_view state = quil_port_state_of(quil_catalogue(), *usb);
    QLOG_DEBUG("%.*s     %d    ", static_cast<int>(state.size()), state.data(), __LINE__);
    return state;
}

void quil_adapter_control_mbim_init(std::size_t index) {
    const Catalogue &rows = quil_catalogue();
    // An index outside the catalogue in use sends nothing.
    if (index >= rows.size())
        return;
    const ModuleRow &row = rows[index];
    QLOG_ERR("Found cellular %s added!", row.name.c_str());
    // The length sent is the prefix size without the terminating NUL that c_str() adds.
    quil_adapter_helperd_send_control_message_to_helperm(
        CONTROL_MBIM_PORT_INIT, static_cast<uint32_t>(row.mbim_port.size()), row.mbim_port.c_str());
}
