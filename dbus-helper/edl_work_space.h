// SPDX-License-Identifier: GPL-2.0-or-later
// The EDL work space: a directory of the firmware package that is filled with the
// images of one flash, handed to qdl, and removed again. It is made, filled and removed
// through directory descriptors: each directory opened from the one before it, never
// through a symbolic link, files created in it with openat, so that no path can be
// bent to another place between two steps.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "edl_payload.h"

inline constexpr const char *QDL_PACKAGE_DIR = "/opt/quillon/quil_fw_pkg/FwPackage/";
inline constexpr const char *QDL_WORK_SPACE_NAME = "Maincode";
inline constexpr const char *QDL_WORK_SPACE = "/opt/quillon/quil_fw_pkg/FwPackage/Maincode/";
inline constexpr const char *QDL_RAWPROGRAM_FILE = "rawprogram_nand_p2K_b128K.xml";

// What goes into the work space, in this order: every file of the AP and the modem
// image directories, of "basic_update_img" and of "download_agent" (as "cp dir/* ws"
// would copy them), then the file "rawprogram_nand_p2K_b128K.xml". Paths relative to the
// package directory.
struct EdlCopySource {
    std::string path;
    bool whole_directory;
    const char *error;  // the line logged when the copy fails
    bool logged;        // the copy is logged ("cp dir/* ws") before it runs
};
std::array<EdlCopySource, 5> edl_copy_sources(const QdlPayload &payload);

// Removes path and everything below it without following a symbolic link anywhere: a
// link (the path itself included) is removed, never what it points to. A path that
// does not exist counts as removed. 0, or -1 with Critical "rmdir %s error".
int qdl_rmdir(const char *path);

// Copies the sources (edl_copy_sources) from the package directory `package` into the
// work space `work_space`, both open directories; package_dir and work_space_path name
// them in the log. 0, or -1 after the failed step's error line; the later steps do not
// run.
int copy_image(int package, const std::string &package_dir, const QdlPayload &payload,
               int work_space, const std::string &work_space_path);

// Removes a left-over work space "Maincode" of the package directory, creates it anew
// (mode 0700: only root may write into it) and fills it with copy_image. package_dir
// ends with "/". 0, or -1 (logged; a work space whose copy failed is removed again).
int quillon_creat_qdl_work_space(const std::string &package_dir, const QdlPayload &payload);
