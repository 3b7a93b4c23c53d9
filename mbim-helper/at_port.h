// SPDX-License-Identifier: GPL-2.0-or-later
// The module's AT port, owned by the MBIM helper's main loop.
//
// One object holds what is known of the module (found by one search, then kept until
// the D-Bus helper announces an arrival or a removal, or the port cannot be opened) and the
// port's descriptor while it works. Commands wait in one first-in first-out line (its
// decisions in at_line.*); the command at its head is written, and its answer read as it
// arrives, until "OK" or "ERROR", a full buffer, the end of the port or 5 s after the
// write (a main-loop timer). A port that ends or fails is closed and opened again for the
// next command, by the same name; one that cannot be opened makes the module be searched
// again. Nothing here blocks: the search reads sysfs, the port never waits.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "at_answer.h"
#include "at_line.h"
#include "at_port_holder.h"
#include "heap_block.h"
#include "loop_timer.h"

class AtPort final : private AtLineActions {
  public:
    AtPort() = default;
    AtPort(const AtPort &) = delete;
    AtPort &operator=(const AtPort &) = delete;
    ~AtPort() override;

    // Main loop only. Puts `command` (the AT text without its line end) in the line. A
    // command whose turn comes after `wanted_until` (its caller has stopped waiting) is
    // not written: the module never executes what nobody waits for, and `done` gets
    // "Read Error".
    void send(std::string command, std::chrono::steady_clock::time_point wanted_until, AtDone done);

    // Main loop only: the D-Bus helper announced the module (control 1) or its removal
    // (control 2). Either way the port is closed (after the command under way) and the
    // module looked for again by the next command.
    void module_announced();
    void module_removed();

  private:
    // AtLineActions.
    std::chrono::steady_clock::time_point now() const override;
    bool find_port() override;
    void log_turn() override;
    bool port_open() const override { return static_cast<bool>(fd_); }
    bool open_port() override;
    void close_port() override;
    void write(std::string_view text) override;
    void start_reading() override { reading_ = true; }
    std::optional<std::string> end_exchange() override;
    void start_timer(std::chrono::milliseconds after) override;
    void cancel_timer() override { timer_.cancel(); }
    void exchange_over() override { holder_check_.after_exchange(name_); }

    void write_some();
    bool read_answer(GIOCondition condition, bool flushed);
    void drain(GIOCondition condition);
    static gboolean on_readable(gint, GIOCondition condition, gpointer data);
    static gboolean on_writable(gint, GIOCondition, gpointer data);

    AtLine line_{*this};
    std::size_t row_ = 0;
    std::string name_;

    quil::UniqueFd fd_;
    guint read_watch_ = 0;
    guint write_watch_ = 0;
    std::string text_;  // what the exchange writes
    std::size_t written_ = 0;
    std::unique_ptr<AtAnswerBuffer> answer_;
    bool reading_ = false;
    bool flushed_ = false;  // input flushed since the port last said it is readable
    quil::LoopTimer timer_;
    AtPortHolderCheck holder_check_;
};
