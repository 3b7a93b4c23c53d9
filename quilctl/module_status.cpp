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
    // True once GetManagedObjects answered; false for any failure, ModemManager not running
    // included.
    bool on_bus = false;
    // Set only when module_at_port_holder found a modem whose ports include the module's AT port.
    std::optional<ModemManagerModem> holder;
};

// "vvvv:pppp" of a USB device directory under /sys; empty when it is none.
std::string usb_id_of_device(std::string_view device) {
    // An empty result also comes back for a path outside /sys or an unreadable id file, and
    // module_at_port_holder then takes the device for a PCIe module.
    if (!device.starts_with("/sys/"))
        return {};
    std::string id;
    // idVendor is read first, then idProduct, joined by a colon. For example, "1234" and "abcd"
    // give "1234:abcd".
    for (const char *name : {"idVendor", "idProduct"}) {
        std::string path = std::string(device) + "/" + name;
        g_autofree gchar *text = nullptr;
        // One missing file empties the whole id, even when idVendor was already read.
        if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
            return {};
        // Sysfs files end in a newline, which would otherwise end up inside the id.
        g_strstrip(text);
        if (!id.empty())
            id += ":";
        id += text;
    }
    return id;
}

ModemManagerView ask_modem_manager(const HelperClient &client, const OutputMode &mode) {
    // This reuses the proxy's system-bus connection instead of opening another.
    GDBusConnection *bus = g_dbus_proxy_get_connection(client.gproxy());
    g_autoptr(GError) error = nullptr;
    CallTrace trace(mode, "org.freedesktop.DBus.ObjectManager.GetManagedObjects", nullptr);
    // NO_AUTO_START keeps the status from starting ModemManager, and the short timeout bounds a
    // hung one.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, MM_BUS_NAME, MM_OBJECT_PATH, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
        nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kModemManagerTimeoutMs, nullptr, &error);
    trace.done(reply, error);
    if (!reply)
        return {};
    // usb_id_of_device is handed over as the device-to-id lookup used for each modem.
    return {true, module_at_port_holder(reply, usb_id_of_device)};
}

// A string property of the a{sv}; nullopt when it is missing or of another type.
std::optional<std::string> string_property(GVariant *properties, const char *name) {
    // With an expected type given, a value of any other type is returned as null, so it reads the
    // same as a missing property.
    g_autoptr(GVariant) value = g_variant_lookup_value(properties, name, G_VARIANT_TYPE_STRING);
    if (!value)
        return std::nullopt;
    return std::string(g_variant_get_string(value, nullptr));
}

struct FlashView {
    std::string kind;  // empty: none runs
    // A negative percent means no progress has been told yet, which print_human shows as
    // "started".
    int percent = -1;
};

std::optional<FlashView> flash_property(GVariant *properties) {
    g_autoptr(GVariant) value =
        g_variant_lookup_value(properties, "flashRunning", G_VARIANT_TYPE("(si)"));
    // A missing flashRunning is shown as "none", the same as an empty kind.
    if (!value)
        return std::nullopt;
    const gchar *kind = nullptr;
    gint32 percent = -1;
    // &s borrows from value; FlashView copies the text into its std::string before value is freed.
    g_variant_get(value, "(&si)", &kind, &percent);
    return FlashView{kind, percent};
}

// moduleRow: the catalogue row the module was found by, and where it came from.
struct RowView {
    std::string key, name, mode, source;
};

std::optional<RowView> row_property(GVariant *properties) {
    g_autoptr(GVariant) value =
        g_variant_lookup_value(properties, "moduleRow", G_VARIANT_TYPE("(ssss)"));
    if (!value)
        return std::nullopt;
    const gchar *key = nullptr, *name = nullptr, *mode = nullptr, *source = nullptr;
    g_variant_get(value, "(&s&s&s&s)", &key, &name, &mode, &source);
    // An empty key means the helper never matched a row, so the row is dropped, and the JSON gets
    // null.
    if (*key == '\0')
        return std::nullopt;  // never found
    return RowView{key, name, mode, source};
}

// resetLine: the laptop's SKU and the line that resets the module.
struct ResetView {
    std::string sku, line;
    // A negative gpio means no reset line was found; sku then tells why.
    int gpio = -1;
    std::string source;
};

std::optional<ResetView> reset_property(GVariant *properties) {
    g_autoptr(GVariant) value =
        g_variant_lookup_value(properties, "resetLine", G_VARIANT_TYPE("(ssis)"));
    if (!value)
        return std::nullopt;
    const gchar *sku = nullptr, *line = nullptr, *source = nullptr;
    gint32 gpio = -1;
    g_variant_get(value, "(&s&si&s)", &sku, &line, &gpio, &source);
    return ResetView{sku, line, gpio, source};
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
    // The history is asked for at most one record. Any failure, an older helper without the method
    // included, leaves told false, and the failure text is dropped so the status itself does not
    // fail over it.
    if (client.flash_history(1, options.timeout_ms, &records, &failure) != Exit::ok)
        return {};
    std::vector<HistoryRecord> list = history_records(records);
    // An empty history is told, but has no record.
    if (list.empty())
        return {true, std::nullopt};
    return {true, std::move(list.front())};
}

// What the status shows.
struct StatusView {
    bool told = false;  // the helper answered
    std::optional<std::string> state;
    std::optional<FlashView> flash;
    std::optional<std::string> firmware;
    LastFlash last;
    std::optional<RowView> row;
    std::optional<ResetView> reset;
    // It points only at the static texts of module_state_advice or at an empty literal, so it
    // cannot dangle.
    std::string_view advice;
    ModemManagerView mm;
};

void print_reset_line(const ResetView &reset) {
    // Without a line, an empty SKU means the firmware told none, and a SKU otherwise means no
    // table lists it.
    if (reset.gpio < 0) {
        if (reset.sku.empty())
            std::printf("reset line: none (the firmware tells no SKU id)\n");
        else
            std::printf("reset line: none (SKU %s is in no table)\n", reset.sku.c_str());
        return;
    }
    std::printf("reset line: SKU %s, ", reset.sku.c_str());
    if (!reset.line.empty()) {
        // "LABEL:OFFSET" as the row names it.
        std::size_t colon = reset.line.rfind(':');
        std::printf("gpiochip %s line %s = ", reset.line.substr(0, colon).c_str(),
                    reset.line.substr(colon + 1).c_str());
    }
    std::printf("GPIO %d, %s\n", reset.gpio, reset.source.c_str());
}

void print_human(const StatusView &view) {
    const bool told = view.told;
    const std::optional<std::string> &state = view.state;
    const std::optional<FlashView> &flash = view.flash;
    std::string_view advice = view.advice;
    const ModemManagerView &mm = view.mm;
    std::printf("module: %s\n", state  ? state->c_str()
                                : told ? "not told (an older helper)"
                                       : "unknown (the helper did not answer)");
    // When the helper did not answer, flash and last flash print "unknown" rather than "none", so
    // an absent helper is not mistaken for an idle one.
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
    else if (!view.last.told)
        std::printf("last flash: not told (an older helper)\n");
    else if (!view.last.record)
        std::printf("last flash: none\n");
    else
        std::printf("last flash: %s\n", history_line(*view.last.record, g_get_real_time()).c_str());
    // The advice is indented under the module line it explains.
    if (!advice.empty())
        std::printf("  %.*s\n", static_cast<int>(advice.size()), advice.data());
    if (view.row)
        std::printf("row: %s (%s, %s), %s\n", view.row->name.c_str(), view.row->key.c_str(),
                    view.row->mode.c_str(), view.row->source.c_str());
    if (view.reset)
        print_reset_line(*view.reset);
    // These lines come from ModemManager's own answer and print whether or not the helper
    // answered.
    if (!mm.on_bus)
        std::printf("ModemManager: not on the bus\n");
    else if (!mm.holder)
        std::printf("ModemManager: leaves the module's AT port alone\n");
    else
        std::printf(
            "ModemManager: holds the module's AT port /dev/%s (%s) and takes answers of the "
            "helper's AT commands: the udev rule %s keeps it off that port\n",
            mm.holder->port.c_str(), mm.holder->path.c_str(), AT_PORT_UDEV_RULE);
    // Stdout is flushed so the status is written before anything the caller prints after it.
    std::fflush(stdout);
}

void add_string_member(JsonBuilder *builder, const char *name, const std::string &value) {
    json_builder_set_member_name(builder, name);
    json_builder_add_string_value(builder, value.c_str());
}

// Every key is always present, with null where a value is unknown or missing. Unlike the text
// output, an empty firmware string gives null, and lastFlash is null both when the history is
// empty and when it was not told.
void print_json(const StatusView &view) {
    const bool told = view.told;
    const std::optional<std::string> &state = view.state;
    const std::optional<FlashView> &flash = view.flash;
    std::string_view advice = view.advice;
    const ModemManagerView &mm = view.mm;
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
        // This can be negative, as print_human's "started" case shows.
        json_builder_add_int_value(builder, flash->percent);
        json_builder_end_object(builder);
    }
    json_builder_set_member_name(builder, "firmwareVersion");
    if (view.firmware && !view.firmware->empty())
        json_builder_add_string_value(builder, view.firmware->c_str());
    else
        json_builder_add_null_value(builder);
    json_builder_set_member_name(builder, "lastFlash");
    if (view.last.record)
        add_history_json(builder, *view.last.record, g_get_real_time());
    else
        json_builder_add_null_value(builder);
    json_builder_set_member_name(builder, "advice");
    if (advice.empty()) {
        json_builder_add_null_value(builder);
    } else {
        std::string text(advice);
        json_builder_add_string_value(builder, text.c_str());
    }
    json_builder_set_member_name(builder, "moduleRow");
    if (!view.row) {
        json_builder_add_null_value(builder);
    } else {
        json_builder_begin_object(builder);
        add_string_member(builder, "key", view.row->key);
        add_string_member(builder, "name", view.row->name);
        add_string_member(builder, "mode", view.row->mode);
        add_string_member(builder, "source", view.row->source);
        json_builder_end_object(builder);
    }
    json_builder_set_member_name(builder, "resetLine");
    if (!view.reset) {
        json_builder_add_null_value(builder);
    } else {
        json_builder_begin_object(builder);
        add_string_member(builder, "sku", view.reset->sku);
        json_builder_set_member_name(builder, "line");
        if (view.reset->line.empty())
            json_builder_add_null_value(builder);
        else
            json_builder_add_string_value(builder, view.reset->line.c_str());
        json_builder_set_member_name(builder, "gpio");
        // Without a gpio, both gpio and source are null, even though the SKU is still given.
        if (view.reset->gpio < 0)
            json_builder_add_null_value(builder);
        else
            json_builder_add_int_value(builder, view.reset->gpio);
        json_builder_set_member_name(builder, "source");
        if (view.reset->gpio < 0)
            json_builder_add_null_value(builder);
        else
            json_builder_add_string_value(builder, view.reset->source.c_str());
        json_builder_end_object(builder);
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
        // The prefix is reset for each modem, so a modem that matches no row does not keep the
        // previous modem's prefix.
        at_port.clear();
        std::string id = usb_id_of(device);
        // A device without a USB id is taken for a PCIe module, whose AT port is found by its name
        // alone.
        if (id.empty()) {
            at_port = kPcieAtPort;
            return true;
        }
        for (const ModuleRow &row : quil_catalogue()) {
            // A USB row counts only if its key equals the "vvvv:pppp" id, it names an AT port and
            // it is in normal mode; the first such row in the catalogue wins.
            if (row.bus == BUS_USB && id == row.key() && !row.at_port.empty() &&
                row.mode == ModuleMode::normal) {
                at_port = row.at_port;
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
    // Both answers are static literals, so the returned string_view stays valid. Any other state
    // gets an empty view.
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
    // Every property comes from this one GetAll call. Its failure is kept to be reported only
    // after the status is printed.
    Exit asked = client.properties(options.timeout_ms, &properties, &failure);
    StatusView view;
    view.told = asked == Exit::ok;
    if (view.told) {
        view.state = string_property(properties, "moduleState");
        view.flash = flash_property(properties);
        view.firmware = string_property(properties, "firmwareVersion");
        // The last flash costs a second call, made only when the helper already answered.
        view.last = ask_last_flash(client, options);
        view.row = row_property(properties);
        view.reset = reset_property(properties);
    }
    bool flash_runs = view.flash && !view.flash->kind.empty();
    // While a flash runs, no advice is given. For example, state "bootloader" with a non-empty
    // flash kind prints none.
    view.advice = view.state && !flash_runs ? module_state_advice(*view.state) : "";
    // ModemManager's part is told also without the helper.
    view.mm = ask_modem_manager(client, options.mode);
    if (options.mode.json)
        print_json(view);
    else
        print_human(view);
    // The view is always printed first. A failed properties call then turns into the failure
    // report and the exit status it carries.
    if (asked != Exit::ok)
        return fail_call(options.mode, "status", failure);
    return Exit::ok;
}

}  // namespace quilctl
