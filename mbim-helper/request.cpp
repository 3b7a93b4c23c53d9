// SPDX-License-Identifier: GPL-2.0-or-later
#include "request.h"

#include <glib.h>

#include <optional>
#include <utility>

#include "command_names.h"
#include "log.h"
#include "loop_timer.h"

namespace {

using Clock = Request::Clock;

// How often answers that found queue 1 full try again. A System V queue tells nobody
// when it has room; the D-Bus helper empties it within milliseconds.
constexpr std::chrono::milliseconds kRetryPause{50};
// More answers than this waiting for room means the D-Bus helper reads none: the
// oldest goes.
constexpr std::size_t kMaxWaiting = 256;

using Answer = Outbox::Answer;

// How long ago the request was taken, when that is later than its caller waits.
std::optional<Clock::duration> lateness(const Answer &answer) {
    Clock::duration age = Clock::now() - answer.taken;
    if (age <= quil::command_answer_wait(answer.cid))
        return std::nullopt;
    return age;
}

// This is used both for answers that are late and for the oldest waiting answer pushed out by a
// full backlog. The age is shown in whole milliseconds and the caller's wait in seconds.
void log_dropped(const Answer &answer, Clock::duration age) {
    QLOG_WARN(
        "answer for serviceid %d cid 0x%04x ready %lld ms after its request came, "
        "its caller waits %lld s: dropped",
        answer.serviceid, static_cast<unsigned>(answer.cid),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()),
        static_cast<long long>(quil::command_answer_wait(answer.cid).count()));
}

}  // namespace

AnswerSent Outbox::send(Answer answer) {
    // Lateness is checked first, so a late answer is never put on queue 1 and never joins the
    // waiting ones.
    if (std::optional<Clock::duration> age = lateness(answer)) {
        log_dropped(answer, *age);
        return AnswerSent::late;
    }
    // While older answers wait, a new one goes behind them instead of straight to queue 1. Sending
    // it now could overtake them and break the order the answers were given in.
    if (!waiting_.empty()) {
        queue(std::move(answer));
        return AnswerSent::waiting;
    }
    switch (put(answer)) {
        case Put::sent:
            return AnswerSent::sent;
        case Put::full:
            QLOG_ERR("queue %d is full, answer for serviceid %d cid 0x%04x waits for room",
                     HELPER_QUEUE_TO_HELPERD, answer.serviceid, static_cast<unsigned>(answer.cid));
            // queue() also arms the retry timer when it is not already running.
            queue(std::move(answer));
            return AnswerSent::waiting;
        // The answer falls out of the switch to give failed and is not kept; put() has already
        // logged it.
        case Put::failed:
            break;
    }
    return AnswerSent::failed;
}

// HELPER_SEND_QUEUE_FULL is the only result that makes the answer worth keeping; any other nonzero
// result is a failure.
Outbox::Put Outbox::put(const Answer &answer) {
    int ret = quil_adapter_alloc_and_send_resp_structure(
        answer.serviceid, answer.cid, answer.rtcode, static_cast<int32_t>(answer.text.size()),
        answer.text.data());
    if (ret == HELPER_SEND_QUEUE_FULL)
        return Put::full;
    if (ret != 0) {
        QLOG_ERR("send resp to main loop failed!");
        return Put::failed;
    }
    return Put::sent;
}

void Outbox::queue(Answer answer) {
    // At kMaxWaiting answers, the oldest is logged and dropped before the new one is added, so the
    // deque never holds more than kMaxWaiting.
    if (waiting_.size() >= kMaxWaiting) {
        log_dropped(waiting_.front(), Clock::now() - waiting_.front().taken);
        waiting_.pop_front();
    }
    waiting_.push_back(std::move(answer));
    // Only one retry is ever pending; answers queued while it runs are picked up by the same
    // on_retry pass.
    if (!retry_.running())
        retry_.start(kRetryPause, [this] { on_retry(); });
}

// This works through waiting_ front to back. Late answers are dropped, and the others are sent
// until one finds queue 1 full. That one stays at the front, and the timer is armed again for
// another kRetryPause.
void Outbox::on_retry() {
    while (!waiting_.empty()) {
        Answer &front = waiting_.front();
        if (std::optional<Clock::duration> age = lateness(front)) {
            log_dropped(front, *age);
        } else if (put(front) == Put::full) {
            retry_.start(kRetryPause, [this] { on_retry(); });
            break;
        }
        // This is reached for late, sent and failed answers alike, so an answer whose put failed
        // is dropped, not retried.
        waiting_.pop_front();
    }
}

Request::Request(const HelperMessage &msg, Outbox &outbox)
    : outbox_(&outbox),
      header_(helper_message_header(msg)),
      len_valid_(helper_message_len_valid(msg)),
      taken_(Clock::now()),
      owed_(true) {
    if (len_valid_) {
        std::string_view text = helper_message_payload(msg);
        // When len is not valid, payload_ stays empty and terminated_ stays false.
        payload_.assign(text);
        // The byte after the payload lies inside the body for every valid len.
        terminated_ = text.empty() || msg.body[HELPER_HEADER_SIZE + text.size()] == '\0';
    }
}

// The source gives up its debt, so of the two objects only this one can still answer or be failed
// by its destructor.
Request::Request(Request &&other) noexcept
    : outbox_(other.outbox_),
      header_(other.header_),
      payload_(std::move(other.payload_)),
      len_valid_(other.len_valid_),
      terminated_(other.terminated_),
      taken_(other.taken_),
      owed_(std::exchange(other.owed_, false)) {}

Request &Request::operator=(Request &&other) noexcept {
    if (this != &other) {
        // A replaced request that still owes an answer gets the default failure now; otherwise its
        // caller would never hear back.
        if (owed_)
            fail();
        outbox_ = other.outbox_;
        header_ = other.header_;
        payload_ = std::move(other.payload_);
        len_valid_ = other.len_valid_;
        terminated_ = other.terminated_;
        taken_ = other.taken_;
        owed_ = std::exchange(other.owed_, false);
    }
    return *this;
}

Request::~Request() {
    // Once the outbox is closed, a request still owed at destruction sends nothing.
    if (owed_ && !outbox_->closed())
        fail();
}

Request::Clock::time_point Request::deadline() const {
    // This uses the same taken_ and command wait as lateness(), so an answer given after this
    // point is dropped as late.
    return taken_ + quil::command_answer_wait(header_.cid);
}

AnswerSent Request::answer(int32_t rtcode, std::string_view text) {
    // The exchange clears owed_ before sending, so a second call, or one on a moved-from request,
    // gives failed and sends nothing.
    if (!std::exchange(owed_, false))
        return AnswerSent::failed;
    // substr clamps the length, so a shorter text passes whole and a longer one is cut to
    // HELPER_MAX_PAYLOAD bytes.
    text = text.substr(0, static_cast<std::size_t>(HELPER_MAX_PAYLOAD));
    return outbox_->send(Answer{header_.serviceid, header_.cid, rtcode, std::string(text), taken_});
}

AnswerSent Request::fail() {
    QLOG_DEBUG("BEGIN TO Send default resp to caller!");
    // Going through answer() means a request already answered gets nothing more and fail() gives
    // failed.
    return answer(1, "ERROR");
}
