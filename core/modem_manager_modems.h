// SPDX-License-Identifier: GPL-2.0-or-later
// ModemManager's modems as its object manager lists them (GetManagedObjects on
// /org/freedesktop/ModemManager1): which modem uses a port of the module. Both helpers
// ask: the D-Bus helper to inhibit the module's device during a fastboot flash, the
// MBIM helper to tell who else reads its AT port.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char *MM_BUS_NAME = "org.freedesktop.ModemManager1";
inline constexpr const char *MM_OBJECT_PATH = "/org/freedesktop/ModemManager1";

// MMModemPortType: the kinds of port a modem object lists. A port that a udev rule told
// ModemManager to leave alone (ID_MM_PORT_IGNORE) is listed as "ignored": ModemManager
// never opens it.
inline constexpr uint32_t MM_PORT_TYPE_NET = 2;
inline constexpr uint32_t MM_PORT_TYPE_AT = 3;
inline constexpr uint32_t MM_PORT_TYPE_QMI = 6;
inline constexpr uint32_t MM_PORT_TYPE_MBIM = 7;
inline constexpr uint32_t MM_PORT_TYPE_IGNORED = 9;

// A modem object and the port of it that matched.
struct ModemManagerModem {
    std::string path;    // its object path
    std::string device;  // its Device property: the uid InhibitDevice takes
    std::string port;    // the port that matched, as the modem lists it ("ttyUSB1")
    uint32_t port_type = 0;
};

// The udev rule that keeps ModemManager off the helpers' AT port (ID_MM_PORT_IGNORE).
inline constexpr const char *AT_PORT_UDEV_RULE = "77-quil-helper.rules";

// Whether a modem that lists `listed` of `type` holds `port`: a port ModemManager was
// told to leave alone is listed all the same, as "ignored", and never opened.
bool quil_mm_port_holds(std::string_view listed, uint32_t type, std::string_view port);

// Decides whether a listed port (name, MMModemPortType) is the one looked for.
using ModemPortMatch = std::function<bool(std::string_view port, uint32_t type)>;

// Decides whether a modem, by its Device, is one to look at.
using ModemDeviceMatch = std::function<bool(std::string_view device)>;

// The first modem object in `reply`, a GetManagedObjects reply of type
// (a{oa{sa{sv}}}), whose Ports list a port that `matches` (and whose Device
// `device_matches`, when given). Objects without the modem interface, without Ports or
// without a Device are passed over; nullopt when no modem matches or the reply has
// another type.
std::optional<ModemManagerModem> quil_mm_find_modem(GVariant *reply, const ModemPortMatch &matches,
                                                    const ModemDeviceMatch &device_matches = {});
