// SPDX-License-Identifier: GPL-2.0-or-later
#include "usb_id_answer.h"

#include <algorithm>

namespace {

// The id ("vvvv:pppp") of the last device whose row `wanted` accepts; empty when none.
template <typename Wanted>
std::string last_id(const Catalogue &rows, const std::vector<UsbDevice> &usb, Wanted wanted) {
    std::string id;
    for (const UsbDevice &device : usb) {
        // Devices with no catalogue row are skipped. A later match overwrites an earlier one, so
        // the last matching device in `usb` order wins.
        const ModuleRow *row = quil_usb_row_of(rows, device);
        if (row != nullptr && wanted(*row))
            id = quil_usb_id_text(device.vendor, device.product);
    }
    return id;
}

}  // namespace

std::string quil_usb_id_answer(std::string_view at_answer, const Catalogue &rows,
                               const std::vector<UsbDevice> &usb) {
    std::string text =
        last_id(rows, usb, [](const ModuleRow &row) { return row.mode != ModuleMode::download; });
    if (text.empty())
        text = std::string(at_answer.substr(0, at_answer.find('\0')));
    // The check applies to the text whichever source it came from, the sysfs id or the AT answer.
    if (text.find("3f1e,0a12") != std::string::npos ||
        text.find("3f1e,f00f") != std::string::npos) {
        text = last_id(rows, usb,
                       [](const ModuleRow &row) { return row.mode == ModuleMode::download; });
        if (text.empty())
            text = "0000:0000";
    }
    // For example, "3f1e:0a12\n" becomes "3f1e0a12".
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == ':' || c == '\n'; }),
        text.end());
    return text;
}
