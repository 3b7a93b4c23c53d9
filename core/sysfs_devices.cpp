// SPDX-License-Identifier: GPL-2.0-or-later
#include "sysfs_devices.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "sysfs_attribute.h"

namespace {

// At most this many entries are looked at in one bus directory: far more than a laptop
// has, a bound against a directory that never ends.
constexpr std::size_t kMaxEntries = 1024;

// Deleter for the unique_ptr below, so closedir runs on every return.
struct DirCloser {
    void operator()(DIR *dir) const noexcept { ::closedir(dir); }
};

// The entry names of a directory, sorted; nullopt when it cannot be opened.
std::optional<std::vector<std::string>> entries_of(const std::string &dir) {
    // The cap is met before sorting, so past kMaxEntries which names are kept follows readdir's
    // order. Sorting is by bytes: "1-10" comes before "1-2".
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle)
        return std::nullopt;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(handle.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (names.size() == kMaxEntries)
            break;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Any read failure or text that parse_hex refuses gives nullopt, so the caller skips the entry.
std::optional<uint32_t> hex_attribute(const std::string &path, std::size_t digits) {
    std::optional<std::string> text = quil::read_attribute(path);
    if (!text)
        return std::nullopt;
    return quil::parse_hex(*text, digits);
}

}  // namespace

std::optional<std::vector<UsbDevice>> quil_usb_devices(const std::string &sys_root) {
    // sys_root lets the tree be read elsewhere than /sys; the result is nullopt only when the
    // directory cannot be opened, an empty list otherwise.
    std::string dir = sys_root + "/bus/usb/devices";
    std::optional<std::vector<std::string>> names = entries_of(dir);
    if (!names)
        return std::nullopt;
    std::vector<UsbDevice> devices;
    // Each name is moved into its result, so names is not used after the loop.
    for (std::string &name : *names) {
        // Interfaces ("1-3:1.0") have no ids of their own.
        std::optional<uint32_t> vendor = hex_attribute(dir + "/" + name + "/idVendor", 4);
        std::optional<uint32_t> product = hex_attribute(dir + "/" + name + "/idProduct", 4);
        if (!vendor || !product)
            continue;
        // Both ids were parsed with at most 4 hex digits, so they fit uint16_t unchanged.
        devices.push_back(
            {std::move(name), static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*product)});
    }
    return devices;
}

std::optional<std::vector<PciFunction>> quil_pci_functions(const std::string &sys_root) {
    std::string dir = sys_root + "/bus/pci/devices";
    std::optional<std::vector<std::string>> names = entries_of(dir);
    if (!names)
        return std::nullopt;
    std::vector<PciFunction> functions;
    for (std::string &name : *names) {
        // The class takes up to 6 digits: "0x0d4000" reads as 0xd4000; an entry missing any of the
        // three ids is skipped.
        std::optional<uint32_t> klass = hex_attribute(dir + "/" + name + "/class", 6);
        std::optional<uint32_t> vendor = hex_attribute(dir + "/" + name + "/vendor", 4);
        std::optional<uint32_t> device = hex_attribute(dir + "/" + name + "/device", 4);
        if (!klass || !vendor || !device)
            continue;
        functions.push_back({std::move(name), *klass, static_cast<uint16_t>(*vendor),
                             static_cast<uint16_t>(*device)});
    }
    return functions;
}

std::string quil_usb_id_text(uint16_t vendor, uint16_t product) {
    // Ten bytes hold 4 digits, ':', 4 digits and NUL; %04x pads each id, so 0x1d6b and 2 give
    // "1d6b:0002".
    char text[10];
    std::snprintf(text, sizeof(text), "%04x:%04x", vendor, product);
    return text;
}
