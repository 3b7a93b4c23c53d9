// SPDX-License-Identifier: GPL-2.0-or-later
#include "at_port_name.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "module_catalogue.h"
#include "sysfs_attribute.h"

namespace fs = std::filesystem;

namespace {

// How the catalogue names a port: its sysfs class, and the names of that kind.
struct PortKind {
    bool wwan = false;             // "wwan<N>at<M>" in class wwan; otherwise a tty
    std::string prefix;            // tty: the name without its number ("ttyUSB")
    std::optional<unsigned> rank;  // the number the catalogue gives, if any
};

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned number_of(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits.substr(0, 6))
        value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

// The number of a port name of this kind; nothing when the name is not of it.
std::optional<unsigned> port_number(const PortKind &kind, std::string_view name) {
    if (kind.wwan) {
        // wwan<N>at<M>: M counts the AT ports of one WWAN device.
        if (name.substr(0, 4) != "wwan")
            return std::nullopt;
        std::string_view rest = name.substr(4);
        std::size_t at = rest.find("at");
        if (at == std::string_view::npos || !all_digits(rest.substr(0, at)) ||
            !all_digits(rest.substr(at + 2)))
            return std::nullopt;
        return number_of(rest.substr(at + 2));
    }
    if (name.size() <= kind.prefix.size() || name.substr(0, kind.prefix.size()) != kind.prefix)
        return std::nullopt;
    std::string_view digits = name.substr(kind.prefix.size());
    if (!all_digits(digits))
        return std::nullopt;
    return number_of(digits);
}

PortKind kind_of(std::string_view atport) {
    PortKind kind;
    kind.wwan = atport.substr(0, 4) == "wwan";
    std::size_t end = atport.size();
    while (end > 0 && atport[end - 1] >= '0' && atport[end - 1] <= '9')
        --end;
    if (end < atport.size())
        kind.rank = number_of(atport.substr(end));
    kind.prefix = std::string(atport.substr(0, end));
    return kind;
}

const char *class_of(const PortKind &kind) {
    return kind.wwan ? "wwan" : "tty";
}

// A hexadecimal id of a sysfs attribute.
std::optional<uint32_t> hex_attribute(const fs::path &file, std::size_t digits) {
    std::optional<std::string> text = quil::read_attribute(file.string());
    return text ? quil::parse_hex(*text, digits) : std::nullopt;
}

bool exists_entry(const fs::path &path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether the device above a port (the first directory up from it that is a USB device
// for a USB row, a PCI function for a PCIe row) is the module of `row`.
bool under_module(const ModuleRow &row, fs::path dir, const fs::path &devices) {
    for (; dir.has_relative_path() && dir != devices && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (row.bus == BUS_USB) {
            if (!exists_entry(dir / "idVendor") || !exists_entry(dir / "idProduct"))
                continue;
            std::optional<uint32_t> vendor = hex_attribute(dir / "idVendor", 4);
            std::optional<uint32_t> product = hex_attribute(dir / "idProduct", 4);
            return vendor && product &&
                   quil_row_matches(row, UsbDevice{{},
                                                   static_cast<uint16_t>(*vendor),
                                                   static_cast<uint16_t>(*product)});
        }
        if (!exists_entry(dir / "vendor") || !exists_entry(dir / "device") ||
            !exists_entry(dir / "class"))
            continue;
        std::optional<uint32_t> klass = hex_attribute(dir / "class", 6);
        std::optional<uint32_t> vendor = hex_attribute(dir / "vendor", 4);
        std::optional<uint32_t> device = hex_attribute(dir / "device", 4);
        return klass && vendor && device &&
               quil_row_matches(
                   row,
                   PciFunction{
                       {}, *klass, static_cast<uint16_t>(*vendor), static_cast<uint16_t>(*device)});
    }
    return false;
}

struct Port {
    unsigned number;
    std::string name;
};

// The entries of a directory whose names are ports of the kind, by their number.
std::vector<Port> ports_in(const fs::path &dir, const PortKind &kind) {
    std::vector<Port> ports;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (std::optional<unsigned> number = port_number(kind, name))
            ports.push_back({*number, std::move(name)});
    }
    std::sort(ports.begin(), ports.end(), [](const Port &a, const Port &b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    return ports;
}

// The port of the catalogue's rank among `ports` (the last when there are fewer).
AtPortLookup pick(const std::vector<Port> &ports, const PortKind &kind, bool from_sysfs) {
    if (ports.empty())
        return {AtPortLookup::Found::not_found, {}, from_sysfs};
    std::size_t index = ports.size() - 1;
    if (kind.rank && *kind.rank < ports.size())
        index = *kind.rank;
    return {AtPortLookup::Found::port, ports[index].name, from_sysfs};
}

}  // namespace

AtPortLookup quil_at_port_lookup(const ModuleRow &row, const std::string &sys_root,
                                 const std::string &dev_root) {
    if (row.at_port.empty())
        return {AtPortLookup::Found::no_port, {}, false};
    const std::string &atport = row.at_port;
    PortKind kind = kind_of(atport);
    fs::path class_dir = fs::path(sys_root) / "class" / class_of(kind);

    bool known = kind.rank ? exists_entry(class_dir / atport) : !ports_in(class_dir, kind).empty();
    if (!known) {
        // No sysfs of these ports here: the node in /dev that the catalogue names.
        if (kind.rank) {
            if (!exists_entry(fs::path(dev_root) / atport))
                return {AtPortLookup::Found::not_found, {}, false};
            return {AtPortLookup::Found::port, atport, false};
        }
        return pick(ports_in(dev_root, kind), PortKind{kind.wwan, kind.prefix, std::nullopt},
                    false);
    }

    std::vector<Port> own;
    fs::path devices = fs::path(sys_root) / "devices";
    for (Port &port : ports_in(class_dir, kind)) {
        std::error_code ec;
        fs::path device = fs::canonical(class_dir / port.name, ec);
        if (!ec && under_module(row, device.parent_path(), devices))
            own.push_back(std::move(port));
    }
    return pick(own, kind, true);
}
