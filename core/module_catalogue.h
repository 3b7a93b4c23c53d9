// SPDX-License-Identifier: GPL-2.0-or-later
// The catalogue of supported cellular modules and the search for the fitted one. A row
// names a module by its numeric ids as the kernel shows them in sysfs: a USB device by
// vendor and product, a PCIe function by its class (class and subclass: 0x0d40, a
// cellular controller), vendor and device. Nothing is matched by a name from an id
// database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysfs_devices.h"

inline constexpr uint8_t BUS_USB = 1;
inline constexpr uint8_t BUS_PCIE = 2;

// What a row says of the module found by it: at work (its AT and MBIM ports are
// there), in its bootloader, or in the download mode.
enum class ModuleMode { normal, bootloader, download };

// One catalogue row.
struct ModuleRow {
    std::string name;         // model name ("KT300-WW-00")
    uint8_t bus = BUS_USB;    // BUS_USB or BUS_PCIE
    uint16_t vendor = 0;      // USB vendor, or PCI vendor
    uint16_t product = 0;     // USB product, or PCI device
    bool any_vendor = false;  // PCIe: a row whose vendor was never known
    uint16_t pci_class = 0;   // PCIe: class and subclass (0x0d40)
    std::string mbim_port;    // name prefix of the MBIM node in /dev; empty: none
    std::string at_port;      // AT port name ("ttyUSB1", "wwan0at0"); empty: none
    ModuleMode mode = ModuleMode::normal;
    std::string source;  // empty: built in; otherwise the file it came from

    // "3f1e:0a12" for a USB row, "pci:0d40:1e2d:5e87" for a PCIe one ("*" for a vendor
    // never known).
    std::string key() const;
};

// The rows in the order of the search (the first present one wins).
using Catalogue = std::vector<ModuleRow>;

// The rows built into the daemons.
const Catalogue &quil_builtin_catalogue();

// The catalogue in use: the built-in rows until quil_catalogue_set() gives another one
// (at start, before any thread or search runs).
const Catalogue &quil_catalogue();
void quil_catalogue_set(Catalogue rows);

// "normal", "bootloader", "download".
std::string_view quil_module_mode_text(ModuleMode mode);

// Whether a row is this device (function).
bool quil_row_matches(const ModuleRow &row, const UsbDevice &device);
bool quil_row_matches(const ModuleRow &row, const PciFunction &function);

// The first row of `rows` whose module is among the devices and functions given.
std::optional<std::size_t> quil_match_module(const Catalogue &rows,
                                             const std::vector<UsbDevice> &usb,
                                             const std::vector<PciFunction> &pci);

// The USB row of `rows` that is this device, if any.
const ModuleRow *quil_usb_row_of(const Catalogue &rows, const UsbDevice &device);

// Searches the catalogue in use among the devices in sysfs below `sys_root` and
// returns the index of the first row found, or nullopt (logged either way). Reads
// sysfs only: cheap, fit for a main loop.
std::optional<std::size_t> quil_search_module(const std::string &sys_root = "/sys");

// D-Bus helper, 0x2001 and 0x2004: "noport\n", "normalport\n", "flashport\n" or
// "fastbootport\n" from the USB devices: the devices are taken in the order of their
// sysfs entries; one of a catalogue row at work gives "normalport\n" (a later one may
// still change it), the first one in the download mode "flashport\n" and the first one
// in the bootloader "fastbootport\n" (nothing after it counts). nullopt when sysfs
// cannot be read.
std::optional<std::string_view> quil_port_state(const std::string &sys_root = "/sys");
// The same rule on a list of devices; exposed for the unit tests.
std::string_view quil_port_state_of(const Catalogue &rows, const std::vector<UsbDevice> &usb);

// D-Bus helper: announces the MBIM port prefix of the module just found by row `row`
// of the catalogue in use (control message 1 on queue 0).
void quil_adapter_control_mbim_init(std::size_t row);
