// SPDX-License-Identifier: GPL-2.0-or-later
#include "module_catalogue.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "heap_block.h"
#include "helper_queue.h"
#include "log.h"
#include "run_command.h"

namespace {

constexpr ModuleInfo usb_row(const char (&pidvid)[10]) {
    ModuleInfo row{"KT300-WW-00", BUS_USB, {}, "", "", "cdc-wdm", "05c6:9008", "ttyUSB"};
    for (std::size_t i = 0; i < sizeof(pidvid); ++i)
        row.pidvid[i] = pidvid[i];
    return row;
}

constexpr ModuleInfo with_atport(ModuleInfo row, const char (&atport)[8]) {
    for (std::size_t i = 0; i < sizeof(atport); ++i)
        row.atport[i] = atport[i];
    return row;
}

struct PortStateId {
    const char *name;
    const char *pidvid;
};

constexpr std::array<PortStateId, 7> port_state_ids = {{
    {"KT300-WW-00", "3f1e:0a12"},
    {"KT300-WW-00", "3f1e:0a13"},
    {"KT300-WW-00", "3f1e:0a14"},
    {"KT300-WW-00", "4a7d:8111"},
    {"KT300-WW-00", "4a7d:8109"},
    {"KT300-WW-00", "4a7d:8113"},
    {"KT300-WW-00", "4a7d:8115"},
}};

// What lsusb and lspci printed for one search; each tool runs at most once per search,
// only when a row asks for it.
class Listings {
  public:
    bool present(const ModuleInfo &row) {
        if (row.bus == BUS_USB)
            return holds(usb(), row.pidvid);
        // Both texts of a PCIe row must be present.
        return holds(pci(), row.pci_id1) && holds(pci(), row.pci_id2);
    }
    // The tool whose listing row needs and that has not run yet; null when it has.
    const char *missing(const ModuleInfo &row) const {
        if (row.bus == BUS_USB)
            return usb_ ? nullptr : "lsusb";
        return pci_ ? nullptr : "lspci";
    }
    // What the tool printed, whatever its exit status (grep once read it so).
    void give(std::string_view tool, std::string listing) {
        (tool == "lsusb" ? usb_ : pci_) = std::move(listing);
    }

  private:
    // A line of the listing holds the text (as "TOOL | grep TEXT" once found it).
    static bool holds(const std::string &listing, const char *text) {
        return text[0] != '\0' && !quil::lines_with(listing, text).empty();
    }
    const std::string &usb() { return listing(usb_, "lsusb"); }
    const std::string &pci() { return listing(pci_, "lspci"); }
    static const std::string &listing(std::optional<std::string> &cached, const char *tool) {
        if (!cached) {
            cached.emplace();
            quil::run_argv({tool}, &*cached);
        }
        return *cached;
    }

    std::optional<std::string> usb_;
    std::optional<std::string> pci_;
};

std::optional<std::size_t> found_row(std::optional<std::size_t> row) {
    if (row)
        QLOG_DEBUG("get cellular name: %s", module_catalogue[*row].name);
    else
        QLOG_DEBUG("don't find any supported cellular!");
    return row;
}

// One search from the main loop: the rows are looked at in order, and a tool runs (a
// child watched from the loop) when the first row that needs its listing comes.
struct LoopSearch {
    Listings listings;
    std::size_t row = 0;
    std::function<void(std::optional<std::size_t>)> done;

    static void go_on(std::shared_ptr<LoopSearch> search) {
        for (; search->row < module_catalogue.size(); ++search->row) {
            const ModuleInfo &info = module_catalogue[search->row];
            if (const char *tool = search->listings.missing(info)) {
                quil::run_argv_async({tool}, [search, tool](std::string listing) {
                    search->listings.give(tool, std::move(listing));
                    go_on(search);
                });
                return;
            }
            if (search->listings.present(info)) {
                search->done(found_row(search->row));
                return;
            }
        }
        search->done(found_row(std::nullopt));
    }
};

}  // namespace

const std::array<ModuleInfo, MODULE_CATALOGUE_SIZE> module_catalogue = {{
    with_atport(usb_row("3f1e:0a12"), "ttyUSB1"),
    usb_row("3f1e:0a13"),
    with_atport(usb_row("3f1e:0a14"), "ttyUSB1"),
    usb_row("4a7d:8109"),
    usb_row("4a7d:8111"),
    usb_row("4a7d:8113"),
    usb_row("4a7d:8115"),
    {"QC-EDL", BUS_USB, "05c6:9008", "", "", "", "05c6:9008", ""},
    {"QC-FASTBOOT", BUS_USB, "3f1e:f00f", "", "", "", "3f1e:f00f", ""},
    {"KT500-WW-00", BUS_PCIE, "", "0d40", "5e86", "", "", "wwan0at0"},
    {"K760-WW-16", BUS_PCIE, "", "xxxx", "xxxx", "", "", "wwan0at0"},
}};

DetectedModule detected_module = {DETECTED_NONE_YET, 0, "ERROR", -1};
pthread_mutex_t module_info_mutex = PTHREAD_MUTEX_INITIALIZER;

DetectedModule quil_adapter_read_detected_module() {
    pthread_mutex_lock(&module_info_mutex);
    DetectedModule copy = detected_module;
    pthread_mutex_unlock(&module_info_mutex);
    return copy;
}

ModuleMode quil_module_mode(std::size_t row) {
    if (row >= module_catalogue.size())
        return ModuleMode::normal;
    std::string_view id = module_catalogue[row].pidvid;
    if (id == DOWNLOAD_MODE_ID)
        return ModuleMode::download;
    if (id == BOOTLOADER_ID)
        return ModuleMode::bootloader;
    return ModuleMode::normal;
}

std::optional<std::size_t> quil_search_module() {
    Listings listings;
    for (std::size_t i = 0; i < module_catalogue.size(); ++i) {
        if (listings.present(module_catalogue[i]))
            return found_row(i);
    }
    return found_row(std::nullopt);
}

void quil_search_module_async(std::function<void(std::optional<std::size_t>)> done) {
    auto search = std::make_shared<LoopSearch>();
    search->done = std::move(done);
    LoopSearch::go_on(std::move(search));
}

int quil_adapter_check_cellular(int *result) {
    *result = -1;
    DetectedModule local = quil_adapter_read_detected_module();
    if (std::optional<std::size_t> found = quil_search_module()) {
        const ModuleInfo &row = module_catalogue[*found];
        local.state = DETECTED_FOUND;
        local.bus = row.bus;
        std::memset(local.name, 0, sizeof(local.name));
        std::memcpy(local.name, row.name, sizeof(local.name) - 1);
        local.index = static_cast<int32_t>(*found);
        *result = 0;
    } else {
        local.state = DETECTED_MISSING;
    }

    pthread_mutex_lock(&module_info_mutex);
    detected_module = local;
    pthread_mutex_unlock(&module_info_mutex);
    QLOG_DEBUG("finished!");
    return 0;
}

int quil_adapter_helperm_get_work_module_name(char *buffer) {
    int result = -1;
    if (quil_adapter_check_cellular(&result) == -1 || result != 0) {
        QLOG_ERR("Helper can't recognize cellular!");
        return -1;
    }
    DetectedModule module = quil_adapter_read_detected_module();
    QLOG_ERR("Found %s exist!", module.name);
    if (module.index < 0 || static_cast<std::size_t>(module.index) >= module_catalogue.size())
        return -1;
    const ModuleInfo &row = module_catalogue[static_cast<std::size_t>(module.index)];
    QLOG_DEBUG("device AT port:%s", row.atport);
    if (row.atport[0] == '\0') {
        QLOG_ERR("Invalid atport name, don't init!");
        return -1;
    }

    std::string output;
    int status = quil::run_argv({"find", "/dev", "-name", std::string(row.atport) + "*"}, &output);
    constexpr std::string_view dev_prefix = "/dev/";
    std::string_view last = quil::last_line(output);
    // "/dev/ttyUSB1" gives "ttyUSB1".
    if (!quil::exited_ok(status) || last.size() <= dev_prefix.size() ||
        last.substr(0, dev_prefix.size()) != dev_prefix) {
        QLOG_ERR("can't find atport!");
        return -1;
    }
    std::string_view name = last.substr(dev_prefix.size());
    std::memset(buffer, 0, ATPORT_NAME_SIZE);
    std::memcpy(buffer, name.data(), std::min(name.size(), ATPORT_NAME_SIZE - 1));
    return 0;
}

bool PortStateProbe::feed(std::string_view line) {
    for (const auto &id : port_state_ids) {
        if (line.find(id.pidvid) != std::string_view::npos) {
            result = "normalport\n";
            break;
        }
    }
    if (line.find(DOWNLOAD_MODE_ID) != std::string_view::npos) {
        result = "flashport\n";
        return false;
    }
    if (line.find(BOOTLOADER_ID) != std::string_view::npos) {
        result = "fastbootport\n";
        return false;
    }
    QLOG_DEBUG("don't match subpidvid   %d    ", __LINE__);
    return true;
}

int quillon_get_port_command_ready(char *result) {
    std::snprintf(result, PORT_STATE_SIZE, "%s", "noport\n");
    std::string listing;
    if (quil::run_argv({"lsusb"}, &listing) == -1)
        return -1;
    // The id field of every line of the listing (lsusb | awk '{print $6}').
    std::string ids = quil::field_of_lines(listing, 6);
    PortStateProbe probe;
    std::string_view rest(ids);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string line(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
        rest.remove_prefix(line.size());
        QLOG_DEBUG("%s     %d    ", line.c_str(), __LINE__);
        if (!probe.feed(line))
            break;
    }
    std::snprintf(result, PORT_STATE_SIZE, "%s", probe.result);
    QLOG_DEBUG("%s     %d    ", result, __LINE__);
    return 0;
}

void quil_adapter_control_mbim_init(std::size_t index) {
    if (index >= module_catalogue.size())
        return;
    const ModuleInfo &row = module_catalogue[index];
    QLOG_ERR("Found cellular %s added!", row.name);
    auto len = static_cast<uint32_t>(strnlen(row.mbimport, sizeof(row.mbimport)));
    quil_adapter_helperd_send_control_message_to_helperm(CONTROL_MBIM_PORT_INIT, len, row.mbimport);
}
