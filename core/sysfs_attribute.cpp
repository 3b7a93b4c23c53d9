// SPDX-License-Identifier: GPL-2.0-or-later
#include "sysfs_attribute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "heap_block.h"

namespace quil {

std::optional<std::string> read_attribute(const std::string &path, std::size_t max) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // One byte more than allowed tells a text that is too long.
    std::string text(max + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Example with max 256: a 256-byte file passes, a longer one fills all 257 bytes and is
    // refused.
    if (got > max)
        return std::nullopt;
    text.resize(got);
    // Only the first line is kept, and only it is checked below; tab passes, while DEL or any
    // other control byte refuses the whole text.
    if (std::size_t end = text.find('\n'); end != std::string::npos)
        text.resize(end);
    auto control = [](unsigned char c) { return c < 0x20 && c != '\t'; };
    if (std::any_of(text.begin(), text.end(),
                    [&](char c) { return control(static_cast<unsigned char>(c)) || c == 0x7f; }))
        return std::nullopt;
    // Trailing blanks are trimmed; leading ones are kept.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

std::optional<uint32_t> parse_hex(std::string_view text, std::size_t digits) {
    // "0x" is stripped only when something follows; "0x" alone stays and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // More than 8 digits cannot fit uint32_t, so such a limit is refused. Example: "0x0d4000" with
    // 6 digits leaves "0d4000" and gives 0xd4000.
    if (text.empty() || text.size() > digits || digits > 8)
        return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace quil
