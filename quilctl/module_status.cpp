// SPDX-License-Identifier: GPL-2.0-or-later
#include "module_status.h"

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <cstdio>

#include "flash_history.h"
#include "module_catalogue.h"
#include "output.h"

namespace quilctl {

namespace {

// ModemManager answers within milliseconds; one that hangs must not hold up the status.
constexpr int kModemManagerTimeoutMs = 3000;

// The AT port of the PCIe modules, which are found by their port name alone.
constexpr std::string_view kPcieAtPort = "wwan0at0";

// What ModemManager has to do with the module's AT port.
struct ModemManagerView {
    bool on_bus = false;
    std::optional<ModemManagerModem> holder;
};

// "vvvv:pppp" of a USB device directory under /sys; empty when it is none.
std::string usb_id_of_device(std::string_view device) {
    if (!device.starts_with("/sys/"))
        return {};
    std::string id;
    for (const char *name : {"idVendor", "idProduct"}) {
        std::string path = std::string(device) + "/" + name;
        g_autofree gchar *text = nullptr;
        if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
            return {};
        g_strstrip(text);
        if (!id.empty())
            id += ":";
        id += text;
    }
    return id;
}

ModemManagerView ask_modem_manager(const HelperClient &client, const OutputMode &mode) {
    GDBusConnection *bus = g_dbus_proxy_get_connection(client.gproxy());
    g_autoptr(GError) error = nullptr;
    CallTrace trace(mode, "org.freedesktop.DBus.ObjectManager.GetManagedObjects", nullptr);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, MM_BUS_NAME, MM_OBJECT_PATH, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
        nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kModemManagerTimeoutMs, nullptr, &error);
    trace.done(reply, error);
    if (!reply)
        return {};
    return {true, module_at_port_holder(reply, usb_id_of_device)};
}

// A string property of the a{sv}; nullopt when it is missing or of another type.
std::optional<std::string> string_property(GVariant *properties, const char *name) {
    g_autoptr(GVariant) value = g_variant_lookup_value(properties, name, G_VARIANT_TYPE_STRING);
    if (!value)
        return std::nullopt;
    return std::string(g_variant_get_string(value, nullptr));
}

struct FlashView {
    std::string kind;  // empty: none runs
    int percent = -1;
};

std::optional<FlashView> flash_property(GVariant *properties) {
    g_autoptr(GVariant) value =
        g_variant_lookup_value(properties, "flashRunning", G_VARIANT_TYPE("(si)"));
    if (!value)
        return std::nullopt;
    const gchar *kind = nullptr;
    gint32 percent = -1;
    g_variant_get(value, "(&si)", &kind, &percent);
    return FlashView{kind, percent};
}

// The last flash of the history: told (an older helper has no history), and the
// record (none when the history is empty).
struct LastFlash {
    bool told = false;
    std::optional<HistoryRecord> record;
};

LastFlash ask_last_flash(const HelperClient &client, const CallOptions &options) {
    g_autoptr(GVariant) records = nullptr;
    CallFailure failure;
    if (client.flash_history(1, options.timeout_ms, &records, &failure) != Exit::ok)
        return {};
    std::vector<HistoryRecord> list = history_records(records);
    if (list.empty())
        return {true, std::nullopt};
    return {true, std::move(list.front())};
}

void print_human(bool told, const std::optional<std::string> &state,
                 const std::optional<FlashView> &flash, const LastFlash &last,
                 std::string_view advice, const ModemManagerView &mm) {
    std::printf("module: %s\n", state  ? state->c_str()
                                : told ? "not told (an older helper)"
                                       : "unknown (the helper did not answer)");
    if (!told)
        std::printf("flash: unknown\n");
    else if (!flash || flash->kind.empty())
        std::printf("flash: none\n");
    else if (flash->percent < 0)
        std::printf("flash: %s, started\n", flash->kind.c_str());
    else
        std::printf("flash: %s, %d%%\n", flash->kind.c_str(), flash->percent);
    if (!told)
        std::printf("last flash: unknown\n");
    else if (!last.told)
        std::printf("last flash: not told (an older helper)\n");
    else if (!last.record)
        std::printf("last flash: none\n");
    else
        std::printf("last flash: %s\n", history_line(*last.record, g_get_real_time()).c_str());
    if (!advice.empty())
        std::printf("  %.*s\n", static_cast<int>(advice.size()), advice.data());
    if (!mm.on_bus)
        std::printf("ModemManager: not on the bus\n");
    else if (!mm.holder)
        std::printf("ModemManager: leaves the module's AT port alone\n");
    else
        std::printf(
            "ModemManager: holds the module's AT port /dev/%s (%s) and takes answers of the "
            "helper's AT commands: the udev rule %s keeps it off that port\n",
            mm.holder->port.c_str(), mm.holder->path.c_str(), AT_PORT_UDEV_RULE);
    std::fflush(stdout);
}

void print_json(bool told, const std::optional<std::string> &state,
                const std::optional<std::string> &firmware, const std::optional<FlashView> &flash,
                const LastFlash &last, std::string_view advice, const ModemManagerView &mm) {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "helperAnswered");
    json_builder_add_boolean_value(builder, told);
    json_builder_set_member_name(builder, "moduleState");
    if (state)
        json_builder_add_string_value(builder, state->c_str());
    else
        json_builder_add_null_value(builder);
    json_builder_set_member_name(builder, "flash");
    if (!flash || flash->kind.empty()) {
        json_builder_add_null_value(builder);
    } else {
        json_builder_begin_object(builder);
        json_builder_set_member_name(builder, "kind");
        json_builder_add_string_value(builder, flash->kind.c_str());
        json_builder_set_member_name(builder, "percent");
        json_builder_add_int_value(builder, flash->percent);
        json_builder_end_object(builder);
    }
    json_builder_set_member_name(builder, "firmwareVersion");
    if (firmware && !firmware->empty())
        json_builder_add_string_value(builder, firmware->c_str());
    else
        json_builder_add_null_value(builder);
    json_builder_set_member_name(builder, "lastFlash");
    if (last.record)
        add_history_json(builder, *last.record, g_get_real_time());
    else
        json_builder_add_null_value(builder);
    json_builder_set_member_name(builder, "advice");
    if (advice.empty()) {
        json_builder_add_null_value(builder);
    } else {
        std::string text(advice);
        json_builder_add_string_value(builder, text.c_str());
    }
    json_builder_set_member_name(builder, "modemManager");
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "onBus");
    json_builder_add_boolean_value(builder, mm.on_bus);
    json_builder_set_member_name(builder, "atPortHolder");
    if (!mm.holder) {
        json_builder_add_null_value(builder);
    } else {
        json_builder_begin_object(builder);
        json_builder_set_member_name(builder, "modem");
        json_builder_add_string_value(builder, mm.holder->path.c_str());
        json_builder_set_member_name(builder, "port");
        json_builder_add_string_value(builder, mm.holder->port.c_str());
        json_builder_end_object(builder);
    }
    json_builder_end_object(builder);
    json_builder_end_object(builder);
    print_json_object(builder);
}

}  // namespace

std::optional<ModemManagerModem> module_at_port_holder(
    GVariant *reply, const std::function<std::string(std::string_view device)> &usb_id_of) {
    // The AT port name (prefix) of the module on the modem's device, set for each modem
    // looked at before its ports are.
    std::string at_port;
    auto device_matches = [&](std::string_view device) {
        at_port.clear();
        std::string id = usb_id_of(device);
        if (id.empty()) {
            at_port = kPcieAtPort;
            return true;
        }
        for (std::size_t i = 0; i < module_catalogue.size(); ++i) {
            const ModuleInfo &row = module_catalogue[i];
            if (row.bus == BUS_USB && id == row.pidvid && row.atport[0] != '\0' &&
                quil_module_mode(i) == ModuleMode::normal) {
                at_port = row.atport;
                return true;
            }
        }
        return false;
    };
    auto port_matches = [&](std::string_view port, uint32_t type) {
        // A port ModemManager was told to leave alone is listed all the same, as ignored.
        return port.starts_with(at_port) && type != MM_PORT_TYPE_IGNORED;
    };
    return quil_mm_find_modem(reply, port_matches, device_matches);
}

std::string_view module_state_advice(std::string_view state) {
    if (state == "download")
        return "The module waits in its download mode (USB 05c6:9008), where nothing else "
               "brings it back: flash it with quilctl flash edl --ap A --modem M (the "
               "firmware package under /opt/quillon/quil_fw_pkg/FwPackage/).";
    if (state == "bootloader")
        return "The module is in its bootloader: with no flash running the helper reboots it "
               "after a grace period, three times at most.";
    return {};
}

Exit run_status(const HelperClient &client, const CallOptions &options) {
    g_autoptr(GVariant) properties = nullptr;
    CallFailure failure;
    Exit asked = client.properties(options.timeout_ms, &properties, &failure);
    std::optional<std::string> state;
    std::optional<std::string> firmware;
    std::optional<FlashView> flash;
    LastFlash last;
    if (asked == Exit::ok) {
        state = string_property(properties, "moduleState");
        firmware = string_property(properties, "firmwareVersion");
        flash = flash_property(properties);
        last = ask_last_flash(client, options);
    }
    bool flash_runs = flash && !flash->kind.empty();
    std::string_view advice = state && !flash_runs ? module_state_advice(*state) : "";
    // ModemManager's part is told also without the helper.
    ModemManagerView mm = ask_modem_manager(client, options.mode);
    if (options.mode.json)
        print_json(asked == Exit::ok, state, firmware, flash, last, advice, mm);
    else
        print_human(asked == Exit::ok, state, flash, last, advice, mm);
    if (asked != Exit::ok)
        return fail_call(options.mode, "status", failure);
    return Exit::ok;
}

}  // namespace quilctl
