// SPDX-License-Identifier: GPL-2.0-or-later
// Reading one sysfs attribute (or any small text file standing in for one). Its bytes
// are taken as hostile: at most a bounded number is read, only from a regular file
// (opened without waiting: a FIFO in its place never blocks the reader),
// and a text with a NUL or a control character in it is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quil {

// The longest attribute text read; an attribute of the ids and names read here is far
// shorter, a longer one is refused.
inline constexpr std::size_t kAttributeMax = 256;

// The first line of the attribute at `path`, without its trailing blanks; nullopt when
// it cannot be opened or read, is not a regular file, is longer than `max` bytes or
// holds a NUL or another control character than the line end.
std::optional<std::string> read_attribute(const std::string &path, std::size_t max = kAttributeMax);

// A hexadecimal number of 1 to `digits` digits, with or without "0x" (as sysfs prints
// "0x0d4000" and "3f1e"); nullopt for anything else.
std::optional<uint32_t> parse_hex(std::string_view text, std::size_t digits);

}  // namespace quil
