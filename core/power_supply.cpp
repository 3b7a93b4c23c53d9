// SPDX-License-Identifier: GPL-2.0-or-later
#include "power_supply.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include "heap_block.h"

namespace quil {

namespace {

// A sysfs attribute is one short line.
constexpr std::size_t kAttributeMax = 64;

// The attribute `name` of the supply directory, without its line end; empty when it
// cannot be read.
std::optional<std::string> attribute(int supply, const char *name) {
    // The attribute is opened relative to the supply's directory descriptor, so each name is
    // looked up inside that one supply.
    UniqueFd fd(openat(supply, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // A single read of at most 64 bytes is taken, and the string is built from exactly the n bytes
    // read, so the zeroed buffer needs no terminator. A longer value is cut at 64 bytes.
    std::array<char, kAttributeMax> buffer{};
    ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0)
        return std::nullopt;
    // A read of 0 bytes gives an empty string, not nullopt. Trailing newlines and spaces are then
    // stripped, so "Battery\n" becomes "Battery".
    std::string text(buffer.data(), static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The whole attribute must be a signed decimal. "85" gives 85, while an empty text, "85%", text
// out of range or any trailing character gives nullopt, because the parse must end at the string's
// end.
std::optional<long long> number(int supply, const char *name) {
    std::optional<std::string> text = attribute(supply, name);
    if (!text)
        return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

// The percentage uses integer division and is capped at 100. For example, 45000000 / 50000000
// gives 90, and a now of 52000000 against the same full gives 104, which becomes 100. A full value
// of zero or less is refused before it can divide, and so is a negative now.
std::optional<int> ratio(int supply, const char *now, const char *full) {
    std::optional<long long> have = number(supply, now);
    std::optional<long long> whole = number(supply, full);
    if (!have || !whole || *whole <= 0 || *have < 0)
        return std::nullopt;
    return static_cast<int>(std::min<long long>(*have * 100 / *whole, 100));
}

// Sources are tried in order. capacity is clamped (105 becomes 100, -3 becomes 0), then the energy
// pair, then the charge pair. When none is readable the charge is 0.
int battery_charge(int supply) {
    if (std::optional<long long> capacity = number(supply, "capacity"))
        return static_cast<int>(std::clamp<long long>(*capacity, 0, 100));
    if (std::optional<int> energy = ratio(supply, "energy_now", "energy_full"))
        return *energy;
    return ratio(supply, "charge_now", "charge_full").value_or(0);
}

}  // namespace

PowerState read_power_state(const char *dir) {
    PowerState power;
    UniqueFd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The default state (no AC, no battery, charge 0) is one that flash_power_refusal lets pass.
    if (!dir_fd)
        return power;  // no supply known: as on AC
    std::vector<std::string> names;
    {
        // Names are listed through a duplicate descriptor because closedir closes the descriptor
        // fdopendir took, and dir_fd must stay open for the openat calls below. When fdopendir
        // fails, the duplicate is closed here.
        int list_fd = dup(dir_fd.get());
        DIR *listing = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
        if (listing == nullptr && list_fd >= 0)
            close(list_fd);
        if (listing != nullptr) {
            while (struct dirent *entry = readdir(listing)) {
                // Skipping every name that starts with '.' also drops "." and "..".
                if (entry->d_name[0] != '.')
                    names.emplace_back(entry->d_name);
            }
            closedir(listing);
        }
    }
    long long charge_sum = 0;
    for (const std::string &name : names) {
        // The class entries are links into the device tree.
        UniqueFd supply(openat(dir_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!supply)
            continue;
        std::string type = attribute(supply.get(), "type").value_or("");
        // The prefix test matches "USB" and every "USB..." type. An online that cannot be read
        // counts as 0, so it is not online.
        if (type == "Mains" || std::string_view(type).substr(0, 3) == "USB") {
            if (number(supply.get(), "online").value_or(0) > 0)
                power.ac_online = true;
        } else if (type == "Battery" && attribute(supply.get(), "scope").value_or("") != "Device") {
            ++power.batteries;
            charge_sum += battery_charge(supply.get());
        }
    }
    // The mean uses integer division: batteries at 80 and 45 give 125 / 2 = 62.
    if (power.batteries > 0)
        power.charge = static_cast<int>(charge_sum / power.batteries);
    return power;
}

std::optional<std::string> flash_power_refusal(const PowerState &power) {
    // A refusal comes only when AC is offline, there is at least one battery and the charge is
    // below 30. For example, 29 gives "on battery at 29 %, connect AC power".
    if (power.ac_online || power.batteries == 0 || power.charge >= kFlashBatteryMinimum)
        return std::nullopt;
    return "on battery at " + std::to_string(power.charge) + " %, connect AC power";
}

}  // namespace quil
