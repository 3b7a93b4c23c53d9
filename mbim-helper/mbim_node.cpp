// SPDX-License-Identifier: GPL-2.0-or-later
#include "mbim_node.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "module_catalogue.h"
#include "sysfs_attribute.h"

namespace fs = std::filesystem;

namespace {

// At most this many entries of a directory are looked at.
constexpr std::size_t kMaxEntries = 1024;

// Collects the names in `dir` that begin with `prefix` and are longer than it, sorted as strings,
// so "cdc-wdm10" comes before "cdc-wdm2". A missing or unreadable directory yields what was read
// before the error, often nothing.
std::vector<std::string> names_with_prefix(const fs::path &dir, std::string_view prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code ends the walk instead of throwing, and kMaxEntries bounds the work on a huge
    // directory.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && names.size() < kMaxEntries;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.size() > prefix.size())
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// symlink_status does not follow links, so a dangling link still counts as present; any error
// counts as absent.
bool exists_entry(const fs::path &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether the first USB device above the node's sysfs entry is of a catalogue row at work.
bool under_module(const fs::path &entry, const fs::path &devices) {
    std::error_code ec;
    // Resolves the usbmisc entry to the node's real place under devices, whose parent directories
    // are its USB interfaces and devices.
    fs::path dir = fs::canonical(entry, ec);
    if (ec)
        return false;
    // Climbs until it reaches the devices directory or the filesystem root.
    for (dir = dir.parent_path(); dir.has_relative_path() && dir != devices;
         dir = dir.parent_path()) {
        if (!exists_entry(dir / "idVendor"))
            continue;
        std::optional<std::string> vendor = quil::read_attribute((dir / "idVendor").string());
        std::optional<std::string> product = quil::read_attribute((dir / "idProduct").string());
        std::optional<uint32_t> v = vendor ? quil::parse_hex(*vendor, 4) : std::nullopt;
        std::optional<uint32_t> p = product ? quil::parse_hex(*product, 4) : std::nullopt;
        // Only the nearest directory holding idVendor decides: unreadable or unparsable ids end
        // the search with false rather than looking further up.
        if (!v || !p)
            return false;
        const ModuleRow *row = quil_usb_row_of(
            quil_catalogue(), UsbDevice{{}, static_cast<uint16_t>(*v), static_cast<uint16_t>(*p)});
        return row != nullptr && row->mode == ModuleMode::normal;
    }
    return false;
}

}  // namespace

std::optional<std::string> quil_mbim_node(std::string_view prefix, const std::string &sys_root,
                                          const std::string &dev_root) {
    if (prefix.empty())
        return std::nullopt;
    fs::path dev(dev_root);
    fs::path class_dir = fs::path(sys_root) / "class" / "usbmisc";
    std::vector<std::string> known = names_with_prefix(class_dir, prefix);
    if (known.empty()) {
        // No sysfs of these nodes here: the node in /dev.
        std::vector<std::string> nodes = names_with_prefix(dev, prefix);
        if (nodes.empty())
            return std::nullopt;
        return (dev / nodes.front()).string();
    }
    // Nodes below a catalogue module in normal mode move to the front, and stable_partition keeps
    // the name order inside each group.
    std::stable_partition(known.begin(), known.end(), [&](const std::string &name) {
        return under_module(class_dir / name, fs::path(sys_root) / "devices");
    });
    // The first candidate with an entry in /dev wins, so a sysfs node whose /dev node is absent is
    // skipped.
    for (const std::string &name : known) {
        if (exists_entry(dev / name))
            return (dev / name).string();
    }
    return std::nullopt;
}
