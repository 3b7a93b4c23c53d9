// SPDX-License-Identifier: GPL-2.0-or-later
// A request taken off queue 0, as the MBIM helper's main loop works on it: owned by one
// handler or completion at a time (it only moves), answered exactly once, and answered
// with the default failure ("ERROR", rtcode 1) by its destructor when nothing else
// did. A moved-from request owes nothing.
//
// Every answer goes onto queue 1 without waiting. One that comes later after its
// request was taken than the D-Bus helper waits for it (the command's answer wait,
// core/command_names.h) is dropped with a line, so that it can never be taken for the
// answer to a later request with the same ids; one that finds queue 1 full waits on the
// main loop, behind the others that wait, until there is room or it would be late.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "helper_queue.h"
#include "loop_timer.h"

// What became of an answer.
enum class AnswerSent {
    sent,     // on queue 1
    waiting,  // queue 1 is full: it goes out when there is room, unless it is late by then
    late,     // dropped: its caller stopped waiting for it
    failed,   // could not be sent (logged)
};

// The answers on their way to queue 1, in the order they were given. Main loop only;
// made by main before anything that holds a request, and gone after it.
class Outbox {
  public:
    using Clock = std::chrono::steady_clock;
    struct Answer {
        int32_t serviceid;
        int32_t cid;
        int32_t rtcode;
        std::string text;
        Clock::time_point taken;
    };

    Outbox() = default;
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    AnswerSent send(Answer answer);

    // The daemon ends: what still holds a request when its objects go answers nothing.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

  private:
    enum class Put { sent, full, failed };

    static Put put(const Answer &answer);
    void queue(Answer answer);
    void on_retry();

    std::deque<Answer> waiting_;
    quil::LoopTimer retry_;
    bool closed_ = false;
};

class Request {
  public:
    using Clock = std::chrono::steady_clock;

    // The request in a received body, taken now, to be answered through `outbox`. The
    // payload is copied when the body's len fits it (see helper_message_len_valid), and
    // empty otherwise.
    Request(const HelperMessage &msg, Outbox &outbox);
    Request(Request &&other) noexcept;
    // The request replaced, if still owed, gets its default answer first.
    Request &operator=(Request &&other) noexcept;
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ~Request();

    int32_t serviceid() const { return header_.serviceid; }
    int32_t cid() const { return header_.cid; }
    int32_t rtcode() const { return header_.rtcode; }
    // The len the body claimed.
    int32_t len() const { return header_.len; }
    // The body holds len payload bytes and the NUL after them.
    bool len_valid() const { return len_valid_; }
    // The byte after the payload in the body was a NUL (always so for len 0).
    bool terminated() const { return terminated_; }
    std::string_view payload() const { return payload_; }

    // Still to be answered (neither answered nor moved from).
    bool owed() const { return owed_; }
    // When its caller stops waiting: an answer after it would be dropped.
    Clock::time_point deadline() const;

    // Answers it (once: a request already answered or moved from sends nothing and
    // gives `failed`). A text longer than a body holds is cut to it.
    AnswerSent answer(int32_t rtcode, std::string_view text);
    // The default failure answer: rtcode 1, "ERROR".
    AnswerSent fail();

  private:
    Outbox *outbox_;
    HelperRequest header_{};
    std::string payload_;
    bool len_valid_ = false;
    bool terminated_ = false;
    Clock::time_point taken_{};
    bool owed_ = false;
};
