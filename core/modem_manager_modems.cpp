// SPDX-License-Identifier: GPL-2.0-or-later
#include "modem_manager_modems.h"

namespace {

constexpr const char *kModemInterface = "org.freedesktop.ModemManager1.Modem";

}  // namespace

bool quil_mm_port_holds(std::string_view listed, uint32_t type, std::string_view port) {
    // A matching name counts only when ModemManager does not ignore the port: "ttyUSB1" listed as
    // type 9 does not hold "ttyUSB1".
    return listed == port && type != MM_PORT_TYPE_IGNORED;
}

std::optional<ModemManagerModem> quil_mm_find_modem(GVariant *reply, const ModemPortMatch &matches,
                                                    const ModemDeviceMatch &device_matches) {
    // The type check makes the iteration formats below match the reply, since a format that does
    // not fit the value fails inside GLib.
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})")))
        return std::nullopt;
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    GVariantIter object_iter;
    g_variant_iter_init(&object_iter, objects);
    const char *path = nullptr;
    GVariant *interfaces_value = nullptr;
    // "&o" borrows the path from `objects`, which outlives the loop; it is copied into the
    // result's string before return, while each interfaces value is a new reference released by
    // the autoptr.
    while (g_variant_iter_next(&object_iter, "{&o@a{sa{sv}}}", &path, &interfaces_value)) {
        g_autoptr(GVariant) interfaces = interfaces_value;
        g_autoptr(GVariant) modem =
            g_variant_lookup_value(interfaces, kModemInterface, G_VARIANT_TYPE("a{sv}"));
        if (modem == nullptr)
            continue;
        g_autoptr(GVariant) ports = g_variant_lookup_value(modem, "Ports", G_VARIANT_TYPE("a(su)"));
        g_autoptr(GVariant) device = g_variant_lookup_value(modem, "Device", G_VARIANT_TYPE_STRING);
        if (ports == nullptr || device == nullptr)
            continue;
        std::string_view device_uid = g_variant_get_string(device, nullptr);
        // A modem with an empty Device is never a candidate, whatever device_matches would say.
        if (device_uid.empty() || (device_matches && !device_matches(device_uid)))
            continue;
        GVariantIter port_iter;
        g_variant_iter_init(&port_iter, ports);
        const char *port = nullptr;
        guint32 type = 0;
        while (g_variant_iter_next(&port_iter, "(&su)", &port, &type)) {
            // The first matching port of the first matching modem wins; later modems are never
            // looked at.
            if (matches(port, type))
                return ModemManagerModem{path, std::string(device_uid), port, type};
        }
    }
    return std::nullopt;
}
