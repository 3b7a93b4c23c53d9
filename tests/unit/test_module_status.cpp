// SPDX-License-Identifier: GPL-2.0-or-later
// quilctl status: which ModemManager modem holds the module's AT port (by the USB id of
// its device and the port's name, a port listed as ignored not held), and what to do
// with the module in each state.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_status.h"

namespace {

// kModule and kOther sit on the same bus and differ only in the USB id that usb_id_of gives them.
constexpr std::string_view kModule = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
constexpr std::string_view kOther = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-5";
constexpr std::string_view kSecondGeneration = "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1";
constexpr std::string_view kDownloadMode = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-7";
constexpr std::string_view kPcie = "/sys/devices/pci0000:00/0000:00:1c.0/0000:08:00.0";

// The USB ids the made-up devices have ("" for the PCIe one).
std::string usb_id_of(std::string_view device) {
    // Maps each device path to its USB id. A path not in the map, such as kPcie, gives "", and
    // then the holder can be found by its port name alone.
    static const std::map<std::string_view, std::string> ids = {
        {kModule, "3f1e:0a12"},
        {kOther, "1234:5678"},
        {kSecondGeneration, "4a7d:8109"},
        {kDownloadMode, "05c6:9008"},
    };
    auto found = ids.find(device);
    return found != ids.end() ? found->second : "";
}

// The same object text GetManagedObjects lists, with the object path ending in n.
std::string modem(int n, std::string_view device, std::string_view ports) {
    return "'/org/freedesktop/ModemManager1/Modem/" + std::to_string(n) +
           "': {'org.freedesktop.ModemManager1.Modem': {'Device': <'" + std::string(device) +
           "'>, 'Ports': <@a(su) [" + std::string(ports) + "]>}}";
}

struct HolderCase {
    const char *name;
    std::vector<std::string> modems;
    std::optional<std::string> port;  // the held port, of Modem/N with N the case's last
};

// The AT port is matched by device and name: kOther's ttyUSB1 is not held, type 9 keeps it off,
// and the download-mode device's ttyUSB0 is not taken. The second-generation module holds ttyUSB2,
// and the PCIe device, which has no USB id, holds wwan0at0 by name but not ttyACM0.
const std::vector<HolderCase> cases = {
    {"the module's AT port held",
     {modem(0, kModule, "('cdc-wdm0', 7), ('ttyUSB1', 3)")},
     "ttyUSB1"},
    {"kept off by the udev rule",
     {modem(0, kModule, "('cdc-wdm0', 7), ('ttyUSB1', 9)")},
     std::nullopt},
    {"another device's port of the same name", {modem(0, kOther, "('ttyUSB1', 3)")}, std::nullopt},
    {"the module in download mode has no AT port",
     {modem(0, kDownloadMode, "('ttyUSB0', 3)")},
     std::nullopt},
    {"the module after another modem",
     {modem(0, kOther, "('ttyUSB0', 3)"), modem(1, kModule, "('ttyUSB1', 1)")},
     "ttyUSB1"},
    {"a row of any ttyUSB port", {modem(0, kSecondGeneration, "('ttyUSB2', 3)")}, "ttyUSB2"},
    {"a PCIe module by its port name",
     {modem(0, kPcie, "('wwan0mbim0', 7), ('wwan0at0', 3)")},
     "wwan0at0"},
    {"a device without USB id and no such port", {modem(0, kPcie, "('ttyACM0', 3)")}, std::nullopt},
};

TEST(ModuleStatus, ModemThatHoldsTheAtPort) {
    for (const HolderCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "(@a{oa{sa{sv}}} {";
        for (std::size_t i = 0; i < c.modems.size(); ++i)
            text += (i ? ", " : "") + c.modems[i];
        text += "},)";
        // Parsed without an error out-parameter, so a malformed case shows only as the ASSERT
        // failing below.
        g_autoptr(GVariant) reply =
            g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        std::optional<ModemManagerModem> holder = quilctl::module_at_port_holder(reply, usb_id_of);
        ASSERT_EQ(holder.has_value(), c.port.has_value());
        if (holder) {
            EXPECT_EQ(holder->port, *c.port);
            // The held modem is always the case's last, e.g. Modem/1 when another modem comes
            // first.
            EXPECT_EQ(holder->path, "/org/freedesktop/ModemManager1/Modem/" +
                                        std::to_string(c.modems.size() - 1));
        }
    }
}

// Download mode's advice points to a quilctl command and the bootloader's says the module reboots.
// Normal, absent and an empty state give no text.
TEST(ModuleStatus, AdviceOnlyWhereSomethingNeedsDoing) {
    EXPECT_NE(quilctl::module_state_advice("download").find("quilctl flash edl"),
              std::string_view::npos);
    EXPECT_NE(quilctl::module_state_advice("bootloader").find("reboots it"),
              std::string_view::npos);
    for (std::string_view state : {"normal", "absent", ""})
        EXPECT_TRUE(quilctl::module_state_advice(state).empty()) << state;
}

}  // namespace
