// SPDX-License-Identifier: GPL-2.0-or-later
// The pure rules of the AT channel: collecting an answer into its bounded buffer,
// composing a set command, and cutting the useful part out of an answer by the cid.
// Nothing here touches a port, a queue or the log, so every rule can be tested alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "command_names.h"

// The answer buffer of one exchange, and the most a set command may hold.
inline constexpr std::size_t AT_ANSWER_SIZE = 2048;
inline constexpr std::size_t AT_SET_COMMAND_SIZE = 128;
inline constexpr std::size_t AT_SET_COMMAND_MAX = AT_SET_COMMAND_SIZE - 1;

// The modem's answer as it is read: appended read by read, always NUL-terminated,
// never filled past its last byte. A failed read (a negative count) changes nothing.
class AtAnswerBuffer {
  public:
    // Where the next read goes and how much it may read (one byte is kept for the NUL).
    char *free_space() { return buffer_.data() + fill_; }
    std::size_t room() const { return buffer_.size() - 1 - fill_; }
    // Records a read of n bytes; n <= 0 is ignored and n is never taken beyond room().
    void commit(long n);
    // True when the bytes read so far hold "OK" or "ERROR" (anywhere, even inside a word).
    bool has_final() const;
    // Drops, from the front, every whole exchange of an earlier command that came late:
    // the echo of another AT command line, up to and with the line of its final result
    // ("OK", "ERROR", "+CME ERROR: ..." or "+CMS ERROR: ..."). What does not begin with a
    // complete echo of another command stays, so that an answer without an echo is kept.
    void drop_earlier_exchanges(std::string_view command);
    bool full() const { return room() == 0; }
    std::size_t filled() const { return fill_; }
    // The answer as text: the bytes read up to the first NUL.
    std::string_view text() const;

  private:
    std::array<char, AT_ANSWER_SIZE> buffer_{};
    std::size_t fill_ = 0;
};

// Composing a set command: the row's text followed by the payload.
enum class SetCommandStatus {
    ok,
    too_long,           // row text and payload exceed AT_SET_COMMAND_MAX characters
    illegal_character,  // a control character (CR, LF, ...), a ';' outside quotes or a
                        // double quote left open
};

// Writes the command, NUL-terminated, into out (out_size bytes) when it fits and the
// payload cannot end the command line or start a further command. Nothing is written
// otherwise. At most min(out_size - 1, AT_SET_COMMAND_MAX) characters are accepted.
SetCommandStatus quil_at_compose_set_command(std::string_view row_text, std::string_view payload,
                                             char *out, std::size_t out_size);

using quil::AtCutRule;

// The rule of a cid: its command row's (core/command_names.h), the whole answer for a
// cid without an AT row.
AtCutRule quil_at_cut_rule(int32_t cid);

// The result cut out of the answer; empty when no token is left. The view points into
// answer. (The module's USB id is no cut: the whole answer.)
std::optional<std::string_view> quil_at_cut_out(AtCutRule rule, std::string_view answer);

// True when the command text makes the module reboot, so that no answer is read.
bool quil_at_is_syscmd(std::string_view command);
