// SPDX-License-Identifier: GPL-2.0-or-later
#include "hardware_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "heap_block.h"
#include "log.h"
#include "sysfs_attribute.h"
#include "trusted_path.h"

namespace {

// At most this many files of one directory are read.
constexpr std::size_t kMaxFiles = 256;
// Limits the validators below apply: Name up to 31 bytes, port names 15, SKU ids 32 and gpiochip
// labels 63.
constexpr std::size_t kMaxNameLength = 31;
constexpr std::size_t kMaxPortLength = 15;
constexpr std::size_t kMaxSkuLength = 32;
constexpr std::size_t kMaxLabelLength = 63;
// Upper bound of a ResetLine offset and of a ResetGpio number, as passed to decimal_of.
constexpr unsigned kMaxLineOffset = 65535;
constexpr int32_t kMaxGpio = 65535;

// A group is named like "Module 3f1e:0a20" or "Sku " followed by its id. The prefix, space
// included, is cut off before the rest is parsed as a key.
constexpr std::string_view kModuleGroup = "Module ";
constexpr std::string_view kSkuGroup = "Sku ";

// Lower case only, so "0A20" is refused.
bool is_hex_lower(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Exactly four lower-case hex digits.
std::optional<uint16_t> id_of(std::string_view text) {
    if (text.size() != 4 || !std::all_of(text.begin(), text.end(), is_hex_lower))
        return std::nullopt;
    // Four hex digits are at most ffff, so the value fits in 16 bits.
    return static_cast<uint16_t>(*quil::parse_hex(text, 4));
}

// from_chars accepts neither a sign nor leading spaces. For example, with max 65535, "17" gives
// 17, while "17x" and "70000" give nullopt.
std::optional<unsigned> decimal_of(std::string_view text, unsigned max) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// Printable ASCII from 0x20 to 0x7e only. Control bytes and any byte of 0x80 or above are refused,
// whether char is signed or not.
bool printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Spaces may appear inside the name but not at either end.
bool name_valid(std::string_view text) {
    return !text.empty() && text.size() <= kMaxNameLength && printable(text) &&
           text.front() != ' ' && text.back() != ' ';
}

// Empty is allowed: read_module passes "" for an absent MbimPort or AtPort.
bool port_valid(std::string_view text) {
    return text.size() <= kMaxPortLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// Unlike a port name, an SKU id may not be empty and may contain dots.
bool sku_valid(std::string_view text) {
    return !text.empty() && text.size() <= kMaxSkuLength &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
           });
}

// Matches the exact text quil_module_mode_text gives for each of the three modes.
std::optional<ModuleMode> mode_of(std::string_view text) {
    for (ModuleMode mode : {ModuleMode::normal, ModuleMode::download, ModuleMode::bootloader}) {
        if (text == quil_module_mode_text(mode))
            return mode;
    }
    return std::nullopt;
}

// "3f1e:0a20" or "pci:0d40:1e2d:5e87" ("*" for a vendor of any id).
bool parse_module_key(std::string_view key, ModuleRow *row) {
    if (key.starts_with("pci:")) {
        std::string_view rest = key.substr(4);
        // The rest must be 14 characters: class, vendor and device of four digits each, with
        // colons at offsets 4 and 9.
        if (rest.size() != 14 || rest[4] != ':' || rest[9] != ':')
            return false;
        std::optional<uint16_t> klass = id_of(rest.substr(0, 4));
        std::optional<uint16_t> device = id_of(rest.substr(10, 4));
        // A vendor of "*" fails id_of here, so "pci:0d40:*:5e86" falls through to
        // parse_any_vendor_key, which sets bus again.
        std::string_view vendor = rest.substr(5, 4);
        row->bus = BUS_PCIE;
        std::optional<uint16_t> vendor_id = id_of(vendor);
        if (!klass || !device || !vendor_id)
            return false;
        row->pci_class = *klass;
        row->vendor = *vendor_id;
        row->product = *device;
        return true;
    }
    // Otherwise a USB id of nine characters, vendor:product, such as "3f1e:0a20".
    if (key.size() != 9 || key[4] != ':')
        return false;
    std::optional<uint16_t> vendor = id_of(key.substr(0, 4));
    std::optional<uint16_t> product = id_of(key.substr(5, 4));
    if (!vendor || !product)
        return false;
    row->bus = BUS_USB;
    row->vendor = *vendor;
    row->product = *product;
    return true;
}

// The same with a vendor of any id, "pci:0d40:*:5e86", as the built-in KT500 row is
// named.
bool parse_any_vendor_key(std::string_view key, ModuleRow *row) {
    // Exactly 15 characters: "pci:", four class digits, ":*:" and four device digits. The vendor
    // field of the row is not set.
    if (!key.starts_with("pci:") || key.size() != 15 || key.substr(8, 3) != ":*:")
        return false;
    std::optional<uint16_t> klass = id_of(key.substr(4, 4));
    std::optional<uint16_t> device = id_of(key.substr(11, 4));
    if (!klass || !device)
        return false;
    row->bus = BUS_PCIE;
    row->any_vendor = true;
    row->pci_class = *klass;
    row->product = *device;
    return true;
}

// Deleter that lets unique_ptr free the GKeyFile with g_key_file_free.
struct GKeyFileFree {
    void operator()(GKeyFile *file) const noexcept { g_key_file_free(file); }
};

// One group's parsing: the first problem found, as a warning, ends it.
class GroupReader {
  public:
    GroupReader(GKeyFile *file, const std::string &path, const char *group,
                std::vector<std::string> *warnings)
        : file_(file), path_(path), group_(group), warnings_(warnings) {}

    // The keys of the group, all of them among `known`; false (warned) otherwise.
    bool keys_known(std::initializer_list<std::string_view> known) {
        gsize count = 0;
        g_auto(GStrv) keys = g_key_file_get_keys(file_, group_, &count, nullptr);
        // The first key not among `known` ends the check with a warning.
        for (gsize i = 0; keys != nullptr && i < count; ++i) {
            if (std::find(known.begin(), known.end(), std::string_view(keys[i])) == known.end())
                return warn(keys[i], "unknown key");
        }
        return true;
    }

    // The value of `key`, or nullopt when it is absent.
    std::optional<std::string> value(const char *key) {
        // has_key is checked first, so an absent key is told apart from an empty value.
        if (!g_key_file_has_key(file_, group_, key, nullptr))
            return std::nullopt;
        g_autofree char *text = g_key_file_get_string(file_, group_, key, nullptr);
        // A value GLib cannot return as a string becomes "" rather than nullopt.
        return std::string(text != nullptr ? text : "");
    }

    // Always returns false, so callers end a row with `return group.warn(...)`. A line reads like
    // "hardware file F, group [Sku x], key ResetLine: missing …, row ignored".
    bool warn(std::string_view key, std::string_view what) {
        std::string line =
            "hardware file " + quil_printable(path_) + ", group [" + quil_printable(group_) + "]";
        if (!key.empty())
            line += ", key " + quil_printable(std::string(key));
        line += ": " + std::string(what) + ", row ignored";
        warnings_->push_back(std::move(line));
        return false;
    }

  private:
    GKeyFile *file_;
    // Held by reference, so the reader must not outlive the caller's path.
    const std::string &path_;
    const char *group_;
    std::vector<std::string> *warnings_;
};

bool read_module(GroupReader &group, std::string_view key, const std::string &path,
                 ModuleRow *row) {
    // The two key forms are tried in turn. From here on, the first failed check warns and returns
    // false, and the caller drops the partly filled row.
    if (!parse_module_key(key, row) && !parse_any_vendor_key(key, row))
        return group.warn("",
                          "bad module id (vendor:product or pci:class:vendor:device, "
                          "lower-case hex)");
    if (!group.keys_known({"Name", "MbimPort", "AtPort", "Mode"}))
        return false;
    std::optional<std::string> name = group.value("Name");
    if (!name || !name_valid(*name))
        return group.warn("Name", "missing or bad value");
    row->name = *name;
    // MbimPort and AtPort go through the same check. An absent key becomes "", which port_valid
    // accepts.
    for (auto [field, target] :
         {std::pair{"MbimPort", &row->mbim_port}, std::pair{"AtPort", &row->at_port}}) {
        std::string text = group.value(field).value_or("");
        if (!port_valid(text))
            return group.warn(field, "bad value");
        *target = std::move(text);
    }
    // An absent Mode means normal.
    std::optional<ModuleMode> mode = mode_of(group.value("Mode").value_or("normal"));
    if (!mode)
        return group.warn("Mode", "bad value (normal, download or bootloader)");
    row->mode = *mode;
    row->source = path;
    return true;
}

bool read_sku(GroupReader &group, std::string_view key, const std::string &path, SkuRow *row) {
    if (!sku_valid(key))
        return group.warn("", "bad SKU id");
    if (!group.keys_known({"ResetLine", "ResetGpio"}))
        return false;
    std::optional<std::string> line = group.value("ResetLine");
    std::optional<std::string> gpio = group.value("ResetGpio");
    // Exactly one of the two keys must be given.
    if (line && gpio)
        return group.warn("ResetGpio", "both ResetLine and ResetGpio");
    if (!line && !gpio)
        return group.warn("ResetLine", "missing (ResetLine or ResetGpio)");
    row->sku = std::string(key);
    row->source = path;
    if (gpio) {
        std::optional<unsigned> number = decimal_of(*gpio, kMaxGpio);
        if (!number)
            return group.warn("ResetGpio", "bad value");
        row->gpio = static_cast<int32_t>(*number);
        return true;
    }
    // rfind, so that a label containing colons keeps them. For example, "gpio:chip:12" gives the
    // label "gpio:chip" and offset 12.
    std::size_t colon = line->rfind(':');
    std::string_view label =
        colon == std::string::npos ? std::string_view() : std::string_view(*line).substr(0, colon);
    std::optional<unsigned> offset =
        colon == std::string::npos
            ? std::nullopt
            : decimal_of(std::string_view(*line).substr(colon + 1), kMaxLineOffset);
    // Refused when there is no colon, the label is empty, longer than 63 bytes, unprintable or
    // contains a space, or the offset is bad.
    if (label.empty() || label.size() > kMaxLabelLength || !printable(label) ||
        label.find(' ') != std::string_view::npos || !offset)
        return group.warn("ResetLine", "bad value (gpiochip label:line offset)");
    row->chip_label = std::string(label);
    row->line_offset = *offset;
    return true;
}

// The *.conf names of a directory that is there; nullopt when it is not (no warning),
// the names and the open directory otherwise, or a warning when it may not be trusted.
struct ConfDir {
    quil::UniqueFd fd;
    std::vector<std::string> names;
};

std::optional<ConfDir> conf_dir(const std::string &dir, std::vector<std::string> *warnings) {
    struct stat st;
    // Only a missing directory is silent. Any other lstat result goes on to open_trusted_dir,
    // which reports why it refuses.
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return std::nullopt;
    std::string why;
    quil::UniqueFd fd = quil::open_trusted_dir(dir, &why);
    if (!fd) {
        warnings->push_back("hardware directory " + dir + " refused: " + why);
        return std::nullopt;
    }
    // fdopendir takes over the descriptor it is given, so a duplicate is listed. fd stays open for
    // opening the files relative to it.
    quil::UniqueFd listing(::dup(fd.get()));
    DIR *handle = listing ? ::fdopendir(listing.get()) : nullptr;
    if (handle == nullptr) {
        warnings->push_back("hardware directory " + dir + " cannot be listed");
        return std::nullopt;
    }
    // closedir will close the duplicate, so the UniqueFd must not close it too.
    listing.release();  // the DIR owns it now
    std::unique_ptr<DIR, int (*)(DIR *)> owner(handle, ::closedir);
    ConfDir found{std::move(fd), {}};
    while (const dirent *entry = ::readdir(handle)) {
        std::string_view name = entry->d_name;
        // Hidden names and names not ending in ".conf" are skipped. A bare ".conf" also fails the
        // length check.
        if (name.starts_with(".") || !name.ends_with(".conf") || name.size() <= 5)
            continue;
        // Checked before adding, so at most 256 names are kept. Which ones are kept follows
        // readdir order; the sort only comes afterwards.
        if (found.names.size() == kMaxFiles) {
            warnings->push_back("hardware directory " + dir + " holds more than " +
                                std::to_string(kMaxFiles) + " files, the rest ignored");
            break;
        }
        found.names.emplace_back(name);
    }
    // Sorted so that the files of one directory are read in name order.
    std::sort(found.names.begin(), found.names.end());
    return found;
}

// The text of a trusted file below `dir`; nullopt (warned) when refused or too long.
std::optional<std::string> read_file(int dir, const std::string &dir_path, const std::string &name,
                                     std::vector<std::string> *warnings) {
    std::string path = quil::path_join(dir_path, name);
    std::string why;
    quil::UniqueFd fd = quil::open_trusted_file(dir, dir_path, name, &why);
    if (!fd) {
        warnings->push_back("hardware file " + path + " refused: " + why + ", file ignored");
        return std::nullopt;
    }
    // One byte more than the limit is asked for, so that a file longer than the limit fills the
    // buffer and is caught below.
    std::string text(kHardwareFileMax + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            warnings->push_back("hardware file " + path + " cannot be read, file ignored");
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kHardwareFileMax) {
        warnings->push_back("hardware file " + path + " is longer than " +
                            std::to_string(kHardwareFileMax) + " bytes, file ignored");
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

// For example, builtin [A, B] merged with files [B2, C, C3] gives latest [B2, C3]. B2 replaces B
// in place and C3 is new, so the result is [C3, A, B2].
template <typename Row, typename Key>
std::vector<Row> merge(const std::vector<Row> &builtin, const std::vector<Row> &files, Key key) {
    // A later file's row replaces an earlier one of its key.
    std::vector<Row> latest;
    // Within files, the last row of a key wins and moves to the end of latest.
    for (const Row &row : files) {
        auto same = std::find_if(latest.begin(), latest.end(),
                                 [&](const Row &other) { return key(other) == key(row); });
        if (same != latest.end())
            latest.erase(same);
        latest.push_back(row);
    }
    std::vector<Row> merged;
    std::vector<Row> replaced = builtin;
    for (const Row &row : latest) {
        auto same = std::find_if(replaced.begin(), replaced.end(),
                                 [&](const Row &other) { return key(other) == key(row); });
        if (same != replaced.end())
            *same = row;
        else
            merged.push_back(row);
    }
    // New keys come first, followed by the built-in rows in their own order with replacements in
    // place.
    merged.insert(merged.end(), replaced.begin(), replaced.end());
    return merged;
}

}  // namespace

HardwareRows quil_parse_hardware_file(const std::string &path, std::string_view text) {
    HardwareRows rows;
    std::unique_ptr<GKeyFile, GKeyFileFree> file(g_key_file_new());
    g_autoptr(GError) error = nullptr;
    // A NUL byte is refused before loading. error is still null in that case, so the message says
    // "a NUL byte".
    if (text.find('\0') != std::string_view::npos ||
        !g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
        rows.warnings.push_back("hardware file " + path + " cannot be parsed (" +
                                quil_printable(error != nullptr ? error->message : "a NUL byte") +
                                "), file ignored");
        return rows;
    }
    gsize count = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(file.get(), &count);
    for (gsize i = 0; groups != nullptr && i < count; ++i) {
        std::string_view group = groups[i];
        // Each group gets its own reader, and every warning lands in rows.warnings.
        GroupReader reader(file.get(), path, groups[i], &rows.warnings);
        // A group that fails its checks adds only its warning; the other groups of the file are
        // still read.
        if (group.starts_with(kModuleGroup)) {
            ModuleRow row;
            if (read_module(reader, group.substr(kModuleGroup.size()), path, &row))
                rows.modules.push_back(std::move(row));
        } else if (group.starts_with(kSkuGroup)) {
            SkuRow row;
            if (read_sku(reader, group.substr(kSkuGroup.size()), path, &row))
                rows.skus.push_back(std::move(row));
        } else {
            reader.warn("", "unknown kind of group (Module or Sku)");
        }
    }
    return rows;
}

HardwareRows quil_read_hardware_files(const std::string &vendor_dir, const std::string &local_dir) {
    HardwareRows all;
    // name -> (directory, its descriptor); a local file replaces the vendor's.
    std::optional<ConfDir> vendor = conf_dir(vendor_dir, &all.warnings);
    std::optional<ConfDir> local = conf_dir(local_dir, &all.warnings);
    // Keyed by file name, and local is filled second, so a local file replaces the vendor file of
    // the same name. The ints are the descriptors owned by vendor and local, which live until this
    // function returns.
    std::map<std::string, std::pair<const std::string *, int>> files;
    if (vendor) {
        for (const std::string &name : vendor->names)
            files[name] = {&vendor_dir, vendor->fd.get()};
    }
    if (local) {
        for (const std::string &name : local->names)
            files[name] = {&local_dir, local->fd.get()};
    }
    // Files are read in name order across both directories, so the later name's rows come later
    // and win in merge.
    for (const auto &[name, where] : files) {
        std::optional<std::string> text =
            read_file(where.second, *where.first, name, &all.warnings);
        if (!text)
            continue;
        HardwareRows rows = quil_parse_hardware_file(quil::path_join(*where.first, name), *text);
        // The file's warnings are appended after those of earlier files, in reading order.
        std::move(rows.modules.begin(), rows.modules.end(), std::back_inserter(all.modules));
        std::move(rows.skus.begin(), rows.skus.end(), std::back_inserter(all.skus));
        std::move(rows.warnings.begin(), rows.warnings.end(), std::back_inserter(all.warnings));
    }
    return all;
}

Catalogue quil_merge_modules(const Catalogue &builtin, const Catalogue &files) {
    // Rows match on row.key(). A file row whose key matches a built-in row replaces that row in
    // place.
    return merge(builtin, files, [](const ModuleRow &row) { return row.key(); });
}

std::vector<SkuRow> quil_merge_skus(const std::vector<SkuRow> &builtin,
                                    const std::vector<SkuRow> &files) {
    // SKU rows match on the SKU id alone.
    return merge(builtin, files, [](const SkuRow &row) { return row.sku; });
}

std::vector<SkuRow> quil_load_hardware_files() {
    HardwareRows rows = quil_read_hardware_files();
    // Every warning is logged once, in the order it was found.
    for (const std::string &warning : rows.warnings)
        QLOG_WARN("%s", warning.c_str());
    // The catalogue is replaced only when some module rows were read. SKU rows are returned as
    // read, unmerged, to the caller.
    if (!rows.modules.empty())
        quil_catalogue_set(quil_merge_modules(quil_builtin_catalogue(), rows.modules));
    return std::move(rows.skus);
}
