// SPDX-License-Identifier: GPL-2.0-or-later
// The USB devices and PCI functions the kernel lists in sysfs, by their numeric ids:
// /sys/bus/usb/devices/* (idVendor, idProduct) and /sys/bus/pci/devices/* (class,
// vendor, device). Every attribute is read as hostile (sysfs_attribute.h); an entry
// whose ids do not read as numbers is left out. Reading is cheap and never blocks on a
// device, so it may run on a main loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct UsbDevice {
    std::string name;  // the entry in /sys/bus/usb/devices ("1-3")
    uint16_t vendor = 0;
    uint16_t product = 0;
};

struct PciFunction {
    std::string name;    // the entry in /sys/bus/pci/devices ("0000:08:00.0")
    uint32_t klass = 0;  // class, subclass and programming interface (0x0d4000)
    uint16_t vendor = 0;
    uint16_t device = 0;
};

// The USB devices (not their interfaces), in the order of their entry names; nullopt
// when the directory cannot be read at all.
std::optional<std::vector<UsbDevice>> quil_usb_devices(const std::string &sys_root = "/sys");

// The PCI functions, in the order of their entry names; nullopt when the directory
// cannot be read at all.
std::optional<std::vector<PciFunction>> quil_pci_functions(const std::string &sys_root = "/sys");

// "vvvv:pppp", lower-case hex.
std::string quil_usb_id_text(uint16_t vendor, uint16_t product);
