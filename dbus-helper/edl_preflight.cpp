// SPDX-License-Identifier: GPL-2.0-or-later
#include "edl_preflight.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "trusted_path.h"

namespace {

// The names in the directory that "cp dir/*" copies (not those starting with "."),
// sorted; empty with *why set when it cannot be read.
std::vector<std::string> copied_names(int dir, const std::string &shown, std::string *why) {
    std::vector<std::string> names;
    // The descriptor is duplicated because closedir also closes the one fdopendir took over, while
    // the caller's dir must stay open for the file checks that follow.
    int fd = dup(dir);
    DIR *listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0)
            close(fd);
        *why = shown + " is not readable";
        return names;
    }
    while (struct dirent *entry = readdir(listing)) {
        // Names starting with "." are skipped, "." and ".." among them, as the shell's "*" skips
        // them.
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(listing);
    // Sorting gives the same order in which copy_dir_files copies, so the first bad file found is
    // the one the copy would meet first.
    std::sort(names.begin(), names.end());
    // An empty directory is refused here because its copy step would fail.
    if (names.empty())
        *why = shown + " holds no file";
    return names;
}

}  // namespace

std::optional<std::string> quil_edl_preflight(std::string_view payload, QdlPayload *fields,
                                              const std::string &package_dir,
                                              const char *power_dir) {
    if (std::optional<std::string> refusal = qdl_payload_refusal(payload, fields))
        return refusal;

    std::string why;
    quil::UniqueFd package = quil::open_trusted_dir(package_dir, &why);
    if (!package)
        return why;
    // The sources come from the same table copy_image walks, in its order; a single file is
    // checked directly in the package directory.
    for (const EdlCopySource &source : edl_copy_sources(*fields)) {
        if (!source.whole_directory) {
            if (!quil::open_trusted_file(package.get(), package_dir, source.path, &why))
                return why;
            continue;
        }
        quil::UniqueFd dir =
            quil::open_trusted_subdir(package.get(), package_dir, source.path, &why);
        if (!dir)
            return why;
        std::string shown = quil::path_join(package_dir, source.path);
        std::vector<std::string> names = copied_names(dir.get(), shown, &why);
        if (names.empty())
            return why;
        for (const std::string &name : names) {
            if (!quil::open_trusted_file(dir.get(), shown, name, &why))
                return why;
        }
    }

    // Power is checked only once every file passed; flash_power_refusal's result, empty or a
    // reason, becomes the preflight's result.
    return quil::flash_power_refusal(quil::read_power_state(power_dir));
}
