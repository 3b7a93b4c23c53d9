// SPDX-License-Identifier: GPL-2.0-or-later
#include "gpio_reset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "hardware_files.h"
#include "heap_block.h"
#include "log.h"
#include "rate_limit.h"
#include "sysfs_attribute.h"

namespace {

// The reset GPIO found at start-up; 0 when the SKU is not in the table. Written once
// before the main loop runs.
int32_t hwreset_gpio = 0;

constexpr const char *kGpioExport = "/sys/class/gpio/export";
// At most this many gpiochips are looked at for a reset line.
constexpr std::size_t kMaxChips = 256;
// The largest number a gpiochip's base or line count may hold.
constexpr unsigned kMaxGpioNumber = 65535;

// The SKU rows in use; the built-in ones until quil_reset_line_rows.
std::vector<SkuRow> &sku_rows() {
    static std::vector<SkuRow> rows = quil_builtin_skus();
    return rows;
}

// The SKU id read at start and the row it found (the rows are not changed after it).
std::string read_sku;
const SkuRow *chosen_row = nullptr;

std::optional<unsigned> decimal_attribute(const std::string &path) {
    std::optional<std::string> text = quil::read_attribute(path);
    if (!text || text->empty())
        return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 10);
    if (ec != std::errc() || end != text->data() + text->size() || value > kMaxGpioNumber)
        return std::nullopt;
    return value;
}
constexpr std::size_t kPathSize = 64;

bool path_exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Writes text to a sysfs attribute as one write. 0 when all of it was taken; -1 with
// errno set otherwise (a GPIO attribute refuses a bad value in the write itself).
int write_attribute(const char *path, std::string_view text) {
    quil::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void quil_reset_line_rows(const std::vector<SkuRow> &files, const std::string &sys_root) {
    std::vector<SkuRow> resolved;
    for (SkuRow row : files) {
        if (!row.gpio) {
            row.gpio = quil_resolve_reset_line(row.chip_label, row.line_offset, sys_root);
            if (!row.gpio) {
                QLOG_WARN(
                    "hardware file %s, group [Sku %s], key ResetLine: no line %u on a "
                    "gpiochip labelled %s, row ignored",
                    quil_printable(row.source).c_str(), row.sku.c_str(), row.line_offset,
                    quil_printable(row.chip_label).c_str());
                continue;
            }
        }
        resolved.push_back(std::move(row));
    }
    sku_rows() = quil_merge_skus(quil_builtin_skus(), resolved);
}

std::optional<int32_t> quil_resolve_reset_line(std::string_view label, unsigned offset,
                                               const std::string &sys_root) {
    std::string dir = sys_root + "/class/gpio";
    std::unique_ptr<DIR, int (*)(DIR *)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle)
        return std::nullopt;
    std::size_t seen = 0;
    while (const dirent *entry = ::readdir(handle.get())) {
        std::string_view name = entry->d_name;
        if (!name.starts_with("gpiochip") || ++seen > kMaxChips)
            continue;
        std::string chip = dir + "/" + std::string(name);
        std::optional<std::string> chip_label = quil::read_attribute(chip + "/label");
        if (!chip_label || *chip_label != label)
            continue;
        std::optional<unsigned> base = decimal_attribute(chip + "/base");
        std::optional<unsigned> lines = decimal_attribute(chip + "/ngpio");
        if (base && lines && offset < *lines)
            return static_cast<int32_t>(*base + offset);
    }
    return std::nullopt;
}

const SkuRow *quil_sku_row_for(std::string_view text) {
    for (const SkuRow &row : sku_rows()) {
        if (row.gpio && text.find(row.sku) != std::string_view::npos)
            return &row;
    }
    return nullptr;
}

int32_t quil_skuid_gpio_lookup(std::string_view text) {
    const SkuRow *row = quil_sku_row_for(text);
    return row != nullptr ? *row->gpio : -1;
}

const SkuRow *quil_reset_line_row() {
    return chosen_row;
}

const std::string &quil_reset_line_sku() {
    return read_sku;
}

std::string_view quil_skuid_of(std::string_view attribute) {
    std::size_t start = attribute.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    attribute.remove_prefix(start);
    attribute = attribute.substr(0, attribute.find_first_of(" \t"));
    return attribute.substr(0, SKUID_TEXT_SIZE);
}

int quillon_get_skuid(char *buffer) {
    std::memset(buffer, 0, SKUID_TEXT_SIZE + 1);
    // A machine whose firmware has no SKU (or no DMI at all): no SKU id.
    std::optional<std::string> text = quil::read_attribute(SKUID_PATH);
    std::string_view skuid = text ? quil_skuid_of(*text) : std::string_view();
    std::size_t got = std::min(skuid.size(), SKUID_TEXT_SIZE);
    // An empty id may have no bytes at all to copy from.
    if (got > 0)
        std::memcpy(buffer, skuid.data(), got);
    buffer[got] = '\0';
    QLOG_CRIT("get_skuid_cmd == %s", buffer);
    return 0;
}

int quillon_get_current_mackine_hwreset_gpio(const char *skuid) {
    const SkuRow *row = quil_sku_row_for(skuid != nullptr ? skuid : "");
    if (row == nullptr) {
        QLOG_DEBUG("don't find skuid form machine_skuid_gpio");
        return -1;
    }
    chosen_row = row;
    hwreset_gpio = *row->gpio;
    QLOG_DEBUG("find skuid form machine_skuid_gpio");
    return 0;
}

int quillon_hwreset_gpio_set(int32_t gpio, int value) {
    char path[kPathSize] = {};
    char text[16] = {};
    std::snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", gpio);
    int len = std::snprintf(text, sizeof(text), "%d\n", value);
    if (write_attribute(path, std::string_view(text, static_cast<std::size_t>(len))) != 0) {
        QLOG_CRIT("write %d to %s failed: %s", value, path, std::strerror(errno));
        return -1;
    }
    return 0;
}

int quillon_hwreset_gpio_init_sub(int32_t gpio) {
    if (path_exists(kGpioExport))
        QLOG_WARN("/sys/class/gpio/export exists.");
    else
        QLOG_WARN("/sys/class/gpio/export does not exist.");

    char gpio_dir[kPathSize] = {};
    std::snprintf(gpio_dir, sizeof(gpio_dir), "/sys/class/gpio/gpio%d", gpio);
    if (path_exists(gpio_dir)) {
        // Exported by an earlier start: the line stays exported for the life of the
        // system, and exporting it again would be refused.
        QLOG_DEBUG("gpio%d already exported", gpio);
    } else {
        char text[16] = {};
        int len = std::snprintf(text, sizeof(text), "%d\n", gpio);
        if (write_attribute(kGpioExport, std::string_view(text, static_cast<std::size_t>(len))) !=
            0) {
            QLOG_CRIT("export gpio %d failed: %s", gpio, std::strerror(errno));
            return -1;
        }
    }

    // "high" makes the line an output already at its idle level, so setting the
    // direction never pulses the reset.
    char direction[kPathSize] = {};
    std::snprintf(direction, sizeof(direction), "/sys/class/gpio/gpio%d/direction", gpio);
    if (path_exists(direction) && write_attribute(direction, "high\n") != 0) {
        QLOG_CRIT("set gpio %d direction failed: %s", gpio, std::strerror(errno));
        return -1;
    }

    if (quillon_hwreset_gpio_set(gpio, 1) != 0) {
        QLOG_CRIT("set gpio %d error", gpio);
        return -1;
    }
    return 0;
}

int quillon_hwreset_gpio_init() {
    char skuid[SKUID_TEXT_SIZE + 1] = {};
    if (quillon_get_skuid(skuid) != 0) {
        QLOG_CRIT("Get Skuid error");
        return -1;
    }
    read_sku = skuid;
    if (quillon_get_current_mackine_hwreset_gpio(skuid) != 0) {
        QLOG_CRIT("Get hwreset gpio error");
        return -1;
    }
    if (quillon_hwreset_gpio_init_sub(hwreset_gpio) != 0) {
        QLOG_CRIT("set gpio %d error", hwreset_gpio);
        return -1;
    }
    return 0;
}

int quillon_reset_modem_hw_ready() {
    if (quillon_hwreset_gpio_set(hwreset_gpio, 0) != 0) {
        QLOG_LIMITED_HERE(QLOG_CRIT, "set hwreset gpio %d to 0 error", hwreset_gpio);
        return -1;
    }
    if (quillon_hwreset_gpio_set(hwreset_gpio, 1) != 0) {
        QLOG_LIMITED_HERE(QLOG_CRIT, "set hwreset gpio %d to 1 error", hwreset_gpio);
        return -1;
    }
    return 0;
}
