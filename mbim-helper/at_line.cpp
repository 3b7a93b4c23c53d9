// SPDX-License-Identifier: GPL-2.0-or-later
#include "at_line.h"

#include <algorithm>
#include <utility>

#include "at_answer.h"
#include "log.h"

namespace {

constexpr std::string_view kReadError = "Read Error";
constexpr std::string_view kSyscmdAnswer = "syscmd do not return";
constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

void AtLine::send(std::string command, std::chrono::steady_clock::time_point wanted_until,
                  AtDone done) {
    Job job;
    job.wanted_until = wanted_until;
    job.syscmd = quil_at_is_syscmd(command);
    job.text = std::move(command);
    job.text.append(kLineEnd).append(kLineEnd);
    job.done = std::move(done);
    line_.push_back(std::move(job));
    pump();
}

void AtLine::forget() {
    known_ = false;
    if (!current_)
        actions_.close_port();
    else
        close_after_ = true;
}

std::string_view AtLine::command() const {
    if (!current_)
        return {};
    return std::string_view(current_->text).substr(0, current_->text.size() - 2 * kLineEnd.size());
}

void AtLine::written() {
    if (!current_)
        return;
    if (current_->syscmd) {
        // The module reboots: nothing comes back.
        finish(false, kSyscmdAnswer);
    } else {
        actions_.start_reading();
        return;
    }
    pump();
}

void AtLine::ended(bool port_failed) {
    if (!current_)
        return;
    finish(port_failed);
    pump();
}

void AtLine::timed_out() {
    if (!current_)
        return;
    // A silent modem: what came so far is the answer, the port stays open.
    finish(false);
    pump();
}

// Starts what is due: a search when a command waits and nothing is known, then the
// command at the head of the line. A command that finds no module fails, and the next
// one searches again.
void AtLine::pump() {
    if (pumping_)
        return;  // a completion that sends: the loop below takes its command
    pumping_ = true;
    while (!busy() && !line_.empty()) {
        if (!known_)
            known_ = actions_.find_port();
        Job job = std::move(line_.front());
        line_.pop_front();
        if (!known_) {
            job.done(std::nullopt);
            continue;
        }
        start(std::move(job));
    }
    pumping_ = false;
}

void AtLine::start(Job job) {
    actions_.log_turn();
    current_ = std::make_unique<Job>(std::move(job));
    opened_ = false;
    close_after_ = false;
    if (actions_.now() > current_->wanted_until) {
        std::string_view text = command();
        QLOG_ERR("AT command not sent, its caller has stopped waiting: %.*s",
                 static_cast<int>(text.size()), text.data());
        finish(false);
        return;
    }
    if (!actions_.port_open() && !actions_.open_port()) {
        // Nothing is written anywhere; the exchange yields "Read Error", and the module
        // is looked for again by the next command.
        known_ = false;
        finish(false);
        return;
    }
    opened_ = true;
    actions_.start_timer(std::chrono::milliseconds(AT_EXCHANGE_BUDGET_MS));
    actions_.write(current_->text);
}

// The command at the head is done: its answer goes to its caller.
void AtLine::finish(bool port_failed, std::string_view override_text) {
    actions_.cancel_timer();
    std::optional<std::string> read = actions_.end_exchange();
    if (!override_text.empty())
        read = std::string(override_text);
    std::string text = read ? std::move(*read) : std::string(kReadError);
    text.resize(std::min(text.size(), AT_ANSWER_SIZE - 1));
    QLOG_DEBUG("get received data:%s", text.c_str());
    if (port_failed || std::exchange(close_after_, false))
        actions_.close_port();
    if (opened_) {
        // Another reader on the port takes answers away: tell who, if it is ModemManager.
        actions_.exchange_over();
    }
    std::unique_ptr<Job> job = std::move(current_);
    job->done(std::move(text));
}
