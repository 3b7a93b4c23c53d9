// SPDX-License-Identifier: GPL-2.0-or-later
// The decisions of the AT port's line, apart from its descriptor and its main-loop
// sources: commands wait first-in first-out and go one at a time; a command's turn
// looks for the module when nothing is known of it, opens the port when it is closed
// and gives the exchange AT_EXCHANGE_BUDGET_MS from the write; a port that ended or
// failed is closed and opened again by the next command; an announcement or a removal
// of the module makes the next command look for it again (and closes the port once the
// command under way is done). What it does it asks of its AtLineActions.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "once.h"

// The whole exchange may take this long, counted from the write.
inline constexpr int AT_EXCHANGE_BUDGET_MS = 5000;

// The end of one command: the modem's answer ("Read Error" when nothing came, "syscmd
// do not return" for a reboot command, which is written and not waited for), or
// nothing when there is no module with an AT port to send it to (logged).
using AtDone = quil::Once<void(std::optional<std::string> answer)>;

// What the line has done: the port's I/O, its timer and the clock.
class AtLineActions {
  public:
    virtual ~AtLineActions() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Looks for the module and its AT port (logged when there is none); true when both
    // were found, which are then the port's until the next search.
    virtual bool find_port() = 0;
    // A command's turn: the lines that name the module and its port.
    virtual void log_turn() = 0;
    virtual bool port_open() const = 0;
    // Opens the port (logged when it cannot); true when it is open.
    virtual bool open_port() = 0;
    virtual void close_port() = 0;
    // Starts the exchange: drops what came in since the last answer and writes `text`
    // (the command and its line ends) as the port takes it, then reports written() or
    // ended(true).
    virtual void write(std::string_view text) = 0;
    // Once written, reads the answer as it arrives, until ended().
    virtual void start_reading() = 0;
    // Stops writing and reading; gives what was read (nothing when no byte came).
    virtual std::optional<std::string> end_exchange() = 0;
    virtual void start_timer(std::chrono::milliseconds after) = 0;
    virtual void cancel_timer() = 0;
    // An exchange on an open port is over: another reader of the port may be looked for.
    virtual void exchange_over() = 0;
};

class AtLine {
  public:
    explicit AtLine(AtLineActions &actions) : actions_(actions) {}
    AtLine(const AtLine &) = delete;
    AtLine &operator=(const AtLine &) = delete;

    // Puts `command` (the AT text without its line end) in the line. A command whose
    // turn comes after `wanted_until` (its caller has stopped waiting) is not written,
    // and `done` gets "Read Error".
    void send(std::string command, std::chrono::steady_clock::time_point wanted_until, AtDone done);

    // The module was announced or removed: what was known of it may no longer hold (a
    // request may overtake the announcement that follows a removal on its way here, so
    // that a removal cannot mean "no module" until the next arrival).
    void forget();

    // The port's events during an exchange.
    void written();
    void ended(bool port_failed);
    void timed_out();

    // A command is under way (written, or being written or read).
    bool busy() const { return current_ != nullptr; }
    // The command under way, without its line ends (empty when none).
    std::string_view command() const;

  private:
    struct Job {
        std::string text;  // what is written: the command, CR LF, CR LF
        bool syscmd = false;
        std::chrono::steady_clock::time_point wanted_until;
        AtDone done;
    };

    void pump();
    void start(Job job);
    void finish(bool port_failed, std::string_view override_text = {});

    AtLineActions &actions_;
    std::deque<Job> line_;
    // What is known of the module: nothing (looked for by the next command), or present
    // with its port.
    bool known_ = false;
    bool pumping_ = false;
    std::unique_ptr<Job> current_;
    bool opened_ = false;
    bool close_after_ = false;
};
