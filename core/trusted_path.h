// SPDX-License-Identifier: GPL-2.0-or-later
// Paths that root may follow without another user bending them: every directory is
// opened from the one before it, never through a symbolic link, and may be written
// only by root. A firmware package that another local user could change, or a
// directory on the way to it that such a user could replace, is refused before a flash
// touches the module; the files of the EDL work space are made through these
// descriptors, never by a path opened again.
//
// Each failure comes with a reason that names the path, as the refusal texts show it:
// "PATH missing", "PATH is a symbolic link", "PATH is not a directory", "PATH is not a
// regular file", "PATH is not readable (...)", "PATH is not owned by root", "PATH is
// writable by group or others", "PATH holds no file".
#pragma once

#include <string>
#include <string_view>

#include "heap_block.h"

namespace quil {

// Opens the directory `path` one component at a time from "/" (an absolute path) or
// from `at` (a relative one), each with O_NOFOLLOW | O_DIRECTORY, so that a symbolic
// link anywhere on the way fails; "." and empty components are skipped, ".." fails.
// Nothing about owners is checked. Empty and *why set on failure.
UniqueFd open_dir_nofollow(int at, std::string_view path, std::string *why);

// The package directory `path` (absolute): each directory above it belongs to root and
// is not writable by group or others, unless it is sticky (nobody else can move root's
// entries there, as in /tmp); the directory itself belongs to root and is not writable
// by group or others.
UniqueFd open_trusted_dir(std::string_view path, std::string *why);

// The directory `rel` (one or more components) below the trusted directory `dir`, shown
// as `shown` (the path of dir); each directory on the way as strict as the package
// directory.
UniqueFd open_trusted_subdir(int dir, std::string_view shown, std::string_view rel,
                             std::string *why);

// The file `rel` below the trusted directory `dir` (its directories as in
// open_trusted_subdir): it exists, is a regular file, can be opened for reading, belongs
// to root and is not writable by group or others. Opened for reading.
UniqueFd open_trusted_file(int dir, std::string_view shown, std::string_view rel, std::string *why);

// `dir` and `name` joined by one "/".
std::string path_join(std::string_view dir, std::string_view name);

}  // namespace quil
