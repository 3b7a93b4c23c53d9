// SPDX-License-Identifier: GPL-2.0-or-later
// Hardware as data: GLib key files "*.conf" in /usr/share/quil-helper/hardware.d/ (the
// vendor's) and /etc/quil-helper/hardware.d/ (the administrator's; a file there
// replaces the file of the same name in /usr/share), read in the order of their names
// at start:
//
//     [Module 3f1e:0a20]            a USB module: vendor:product, lower-case hex
//     Name=KT310-WW-00
//     MbimPort=cdc-wdm              the MBIM node's name prefix; empty or absent: none
//     AtPort=ttyUSB1                the AT port; empty or absent: none
//     Mode=normal                   normal | download | bootloader (default normal)
//
//     [Module pci:0d40:1e2d:5e87]   a PCIe module: class and subclass, vendor ("*": any),
//     Name=KT510-WW-00              device
//     AtPort=wwan0at0
//
//     [Sku 0CD1]                    a laptop's SKU id and its module's reset line:
//     ResetLine=INTC1055:00:123     a gpiochip's label and the line's offset on it,
//     ResetGpio=883                 or the sysfs number (one of the two)
//
// A file is read only when it and its directories belong to root and are writable by
// nobody else, and it is a regular file (no symbolic link). A file that cannot be read
// or parsed, a group of an unknown kind, a bad id, an unknown key or a bad value: one
// Warning naming the file, the group and the key, that row (or file) ignored, every
// other row served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hardware_tables.h"
#include "module_catalogue.h"

inline constexpr const char *kVendorHardwareDir = "/usr/share/quil-helper/hardware.d";
inline constexpr const char *kLocalHardwareDir = "/etc/quil-helper/hardware.d";

// The longest hardware file read; a longer one is refused whole.
inline constexpr std::size_t kHardwareFileMax = 64 * 1024;

struct HardwareRows {
    Catalogue modules;         // in the order of the files and of their groups
    std::vector<SkuRow> skus;  // ResetLine rows not resolved yet
    std::vector<std::string> warnings;
};

// The rows of one file's text (`path` is what the rows and warnings name); what is
// wrong with it in `warnings`.
HardwareRows quil_parse_hardware_file(const std::string &path, std::string_view text);

// The files of both directories (vendor first, the local one replacing by name), in the
// order of their names, each read as above; the rows of all of them in that order.
HardwareRows quil_read_hardware_files(const std::string &vendor_dir = kVendorHardwareDir,
                                      const std::string &local_dir = kLocalHardwareDir);

// The search order: the files' rows whose key no built-in row has come first (a later
// file's row replacing an earlier one of the same key), then the built-in rows, each
// replaced in its place by a file's row of its key.
Catalogue quil_merge_modules(const Catalogue &builtin, const Catalogue &files);
std::vector<SkuRow> quil_merge_skus(const std::vector<SkuRow> &builtin,
                                    const std::vector<SkuRow> &files);

// Reads the files, logs their warnings (Warning) and sets the catalogue in use to the
// merged rows; returns the files' SKU rows for the reset line. At start, before any
// thread runs.
std::vector<SkuRow> quil_load_hardware_files();
