// SPDX-License-Identifier: GPL-2.0-or-later
// ModemManager's modem objects as GetManagedObjects lists them: which modem holds the
// helper's AT port (a port listed as "ignored" is not held), and the module's modem for
// the flash inhibition, found by the MBIM port prefix.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modem_manager_modems.h"

namespace {

// The Device every held modem in these cases lists; each found result is checked against it.
constexpr std::string_view kUsbDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";

// A modem object in GVariant text: its Device and its Ports (name, MMModemPortType).
std::string modem(std::string_view path, std::string_view device, std::string_view ports) {
    // Builds one entry of the a{oa{sa{sv}}} dictionary. The @a(su) annotation tells
    // g_variant_parse the element type of Ports, so the text parses whatever port list is given.
    return "'" + std::string(path) + "': {'org.freedesktop.ModemManager1.Modem': {'Device': <'" +
           std::string(device) + "'>, 'Ports': <@a(su) [" + std::string(ports) + "]>}}";
}

// An object without the Modem interface, which the search has to pass over.
const std::string kSim =
    "'/org/freedesktop/ModemManager1/SIM/0': "
    "{'org.freedesktop.ModemManager1.Sim': {'SimIdentifier': <'8901'>}}";
const std::string kModem0 = "/org/freedesktop/ModemManager1/Modem/0";
const std::string kModem1 = "/org/freedesktop/ModemManager1/Modem/1";

struct HolderCase {
    const char *name;
    std::vector<std::string> objects;
    std::optional<std::string> holder;  // the modem path that holds ttyUSB1
};

// Type 9 marks the port ignored and gives no holder, while type 1 (unknown kind) still holds. In
// "another modem's ports", none of ttyUSB10, ttyUSB or wwan0at0 equals ttyUSB1, so the holder is
// matched by the exact name only. A modem with an empty Device is skipped for the next one.
const std::vector<HolderCase> holder_cases = {
    {"enabled modem with the port as AT",
     {kSim, modem(kModem0, kUsbDevice, "('cdc-wdm0', 7), ('ttyUSB1', 3), ('wwan0', 2)")},
     kModem0},
    // The effect of the project's udev rule (ID_MM_PORT_IGNORE): listed, never opened.
    {"port ignored by the udev rule",
     {modem(kModem0, kUsbDevice, "('cdc-wdm0', 7), ('ttyUSB1', 9), ('wwan0', 2)")},
     std::nullopt},
    {"port probed of unknown kind", {modem(kModem0, kUsbDevice, "('ttyUSB1', 1)")}, kModem0},
    {"another modem's ports",
     {modem(kModem0, kUsbDevice, "('ttyUSB10', 3), ('ttyUSB', 3), ('wwan0at0', 3)")},
     std::nullopt},
    {"a modem without a Device is passed over",
     {modem(kModem0, "", "('ttyUSB1', 3)"), modem(kModem1, kUsbDevice, "('ttyUSB1', 3)")},
     kModem1},
    {"no modem at all", {kSim}, std::nullopt},
    {"nothing listed", {}, std::nullopt},
};

// Wraps the entries in the one-element tuple a GetManagedObjects reply has; the trailing comma
// makes it a tuple. EXPECT is used because gtest's ASSERT works only in void functions. A parse
// failure returns null and shows the text and error. The caller owns the returned reference.
GVariant *managed_objects(const std::vector<std::string> &objects) {
    std::string text = "(@a{oa{sa{sv}}} {";
    for (std::size_t i = 0; i < objects.size(); ++i)
        text += (i ? ", " : "") + objects[i];
    text += "},)";
    g_autoptr(GError) error = nullptr;
    GVariant *value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
    EXPECT_NE(value, nullptr) << text << ": " << (error ? error->message : "");
    return value;
}

TEST(ModemManagerModems, HolderOfTheAtPort) {
    for (const HolderCase &c : holder_cases) {
        SCOPED_TRACE(c.name);
        // A new reply for each case, released by g_autoptr when the iteration ends.
        g_autoptr(GVariant) reply = managed_objects(c.objects);
        std::optional<ModemManagerModem> found =
            quil_mm_find_modem(reply, [](std::string_view listed, uint32_t type) {
                return quil_mm_port_holds(listed, type, "ttyUSB1");
            });
        // Comparing presence first keeps the dereferences below from running on an empty optional.
        ASSERT_EQ(found.has_value(), c.holder.has_value());
        if (found) {
            EXPECT_EQ(found->path, *c.holder);
            EXPECT_EQ(found->device, kUsbDevice);
            EXPECT_EQ(found->port, "ttyUSB1");
        }
    }
}

TEST(ModemManagerModems, ModuleFoundByItsMbimPortPrefix) {
    // The flash inhibition matches the MBIM port by its prefix, whatever its type.
    g_autoptr(GVariant) reply =
        managed_objects({kSim, modem(kModem0, "/sys/devices/other", "('wdm0', 7), ('ttyACM0', 3)"),
                         modem(kModem1, kUsbDevice, "('wwan0', 2), ('cdc-wdm3', 7)")});
    // Modem/0's 'wdm0' lacks the prefix, so Modem/1 is found by cdc-wdm3, whose type 7 comes back
    // as MM_PORT_TYPE_MBIM.
    std::optional<ModemManagerModem> found = quil_mm_find_modem(
        reply, [](std::string_view port, uint32_t) { return port.starts_with("cdc-wdm"); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, kModem1);
    EXPECT_EQ(found->device, kUsbDevice);
    EXPECT_EQ(found->port, "cdc-wdm3");
    EXPECT_EQ(found->port_type, MM_PORT_TYPE_MBIM);
}

TEST(ModemManagerModems, ModemsOfAnotherDevicePassedOver) {
    g_autoptr(GVariant) reply =
        managed_objects({modem(kModem0, "/sys/devices/other", "('ttyUSB1', 3)"),
                         modem(kModem1, kUsbDevice, "('ttyUSB1', 3)")});
    // Both modems list ttyUSB1, and the third argument rejects Modem/0 by its Device, so the first
    // match by port alone is not returned.
    std::optional<ModemManagerModem> found = quil_mm_find_modem(
        reply, [](std::string_view port, uint32_t) { return port == "ttyUSB1"; },
        [](std::string_view device) { return device == kUsbDevice; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, kModem1);
}

// Null, a reply of type (s), and a reply whose modems each break the expected shape in one field
// all give no modem, even with a predicate that accepts every port.
TEST(ModemManagerModems, RepliesOfAnotherShape) {
    auto any = [](std::string_view, uint32_t) { return true; };
    EXPECT_FALSE(quil_mm_find_modem(nullptr, any));
    g_autoptr(GVariant) wrong_type = g_variant_new("(s)", "ttyUSB1");
    EXPECT_FALSE(quil_mm_find_modem(wrong_type, any));
    // Ports of another signature, Device not a string.
    g_autoptr(GVariant) odd =
        managed_objects({"'/m/0': {'org.freedesktop.ModemManager1.Modem': {'Device': <'/sys/x'>, "
                         "'Ports': <@as ['ttyUSB1']>}}",
                         "'/m/1': {'org.freedesktop.ModemManager1.Modem': {'Device': <7>, "
                         "'Ports': <@a(su) [('ttyUSB1', 3)]>}}"});
    EXPECT_FALSE(quil_mm_find_modem(odd, any));
}

}  // namespace
