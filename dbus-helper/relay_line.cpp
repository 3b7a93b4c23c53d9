// SPDX-License-Identifier: GPL-2.0-or-later
#include "relay_line.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "callers.h"
#include "command_names.h"
#include "flash_watch.h"
#include "heap_block.h"
#include "helper_queue.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "modem_manager.h"
#include "rate_limit.h"
#include "relay_turns.h"
#include "request_payload.h"

namespace {

// A request the MBIM helper took but did not answer in time may still be answered:
// its answer would be taken for that of the next request with the same ids. The MBIM
// helper drops an answer it could only send later than the request's answer wait after
// it took the request (core/command_names.h), and it took it before the wait here
// ended: its late answer comes within that wait after the time-out, or never. This
// much more is left for the answer's way through queue 1 and the receiver thread.
constexpr auto kLateAnswerMargin = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds answer_wait(int32_t cid) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(quil::command_answer_wait(cid));
}

RequestIds ids_of(const PendingCall &call) {
    return {call.serviceid(), call.cid()};
}

}  // namespace

RelayLine::RelayLine(Callers &callers) {
    callers.on_departure([this](std::string_view sender) { drop_calls_of(sender); });
}

void RelayLine::drop_expired_owed() {
    for (RequestIds ids : owed.expire(Clock::now()))
        QLOG_WARN("no late answer for serviceid %d cid 0x%04x came, not waited for any more",
                  ids.serviceid, ids.cid);
}

// The head of the line waits for a late answer to its ids: wake up when that wait ends.
void RelayLine::arm_owed_timer() {
    RelayLine &line = *this;
    std::optional<Clock::time_point> first = line.owed.next_deadline();
    if (line.owed_timer.running() || !first)
        return;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
    line.owed_timer.start(std::chrono::milliseconds(std::max<long>(wait.count(), 1)), [this] {
        drop_expired_owed();
        forward_next();
    });
}

// Ends the call in flight (answered or not) and moves the line on.
void RelayLine::finish_in_flight(bool flash_started) {
    RelayLine &line = *this;
    if (!line.in_flight)
        return;
    line.answer_limit.cancel();
    if (flash_started && line.in_flight->inhibition)
        line.in_flight->inhibition->keep_until_flash_ends();
    bool fastboot_flash = line.in_flight->call.cid() == CID_FASTBOOT_FLASH;
    uid_t uid = line.in_flight->uid;
    line.in_flight.reset();
    if (fastboot_flash)
        quil_flash_watch_fastboot_answered(flash_started);
    line.turns.finished(uid);
    forward_next();
}

// The time-out: the request is withdrawn from queue 0 when the MBIM helper has not taken
// it yet (only requests: a control message waiting there stays), and the caller gets
// rtcode 1 with an empty payload.
void RelayLine::response_limit_passed() {
    RelayLine &line = *this;
    if (!line.in_flight)
        return;
    QLOG_ERR("quil-helperm no resp!");
    RequestIds ids = ids_of(line.in_flight->call);
    int id = quil_adapter_get_helper_seq_id(HELPER_QUEUE_TO_HELPERM);
    auto msg = quil::alloc_zeroed<HelperMessage>(sizeof(HelperMessage));
    bool withdrawn =
        id != -1 && msg &&
        msgrcv(id, msg.get(), HELPER_BODY_SIZE, HELPER_MSG_NORMAL, IPC_NOWAIT | MSG_NOERROR) >= 0;
    if (!withdrawn) {
        line.owed.add(ids, Clock::now() + quil::command_answer_wait(ids.cid) + kLateAnswerMargin);
        QLOG_DEBUG("request serviceid %d cid 0x%04x was taken, its answer may still come",
                   ids.serviceid, ids.cid);
    }
    line.in_flight->call.reply(1, 0, "");
    finish_in_flight(false);
}

// Puts the call in flight on queue 0 and starts its time limit; a call that cannot be
// sent is answered with the failure reply and the line moves on.
void RelayLine::send_in_flight() {
    RelayLine &line = *this;
    InFlight &flight = *line.in_flight;
    auto msg = quil::alloc_zeroed<HelperMessage>(sizeof(HelperMessage));
    if (!msg) {
        QLOG_ERR("malloc failed!");
        finish_in_flight(false);
        return;
    }
    helper_message_fill(*msg, HELPER_MSG_NORMAL, flight.call.serviceid(), flight.call.cid(),
                        flight.call.rtcode(), flight.call.forwarded_payload());
    if (quil_adapter_helperd_send_req_to_helperm(msg.get()) != 0) {
        QLOG_ERR("Send message failed!");
        finish_in_flight(false);
        return;
    }
    line.answer_limit.start(answer_wait(flight.call.cid()), [this] { response_limit_passed(); });
}

// Takes the next call in flight, unless a call is in flight already or every uid's
// first call must wait for a late answer to its ids.
void RelayLine::forward_next() {
    RelayLine &line = *this;
    if (line.in_flight || line.turns.waiting() == 0)
        return;
    drop_expired_owed();
    auto next = line.turns.take_next(line.owed);
    if (!next) {
        arm_owed_timer();
        return;
    }
    line.in_flight.emplace(
        InFlight{std::move(next->second), std::nullopt, false, ++line.forwarded, next->first});
    QLOG_DEBUG("Not special req, send req to helperm to deal!");
    if (line.in_flight->call.cid() != CID_FASTBOOT_FLASH) {
        send_in_flight();
        return;
    }
    // The module is about to leave for its bootloader: no recovery meanwhile.
    quil_flash_watch_fastboot_requested();
    // ModemManager is asked to leave the module alone before the module reboots into its
    // bootloader; the request goes out once it has answered (or could not).
    quil_modem_manager_inhibit_module(
        [this, number = line.in_flight->number](ModemInhibition inhibition) {
            RelayLine &line = *this;
            if (!line.in_flight || line.in_flight->number != number)
                return;  // answered meanwhile: the inhibition ends here
            line.in_flight->inhibition.emplace(std::move(inhibition));
            send_in_flight();
        });
}

// A caller left the bus: its waiting calls are dropped unsent (the one in flight
// finishes, its answer goes nowhere).
void RelayLine::drop_calls_of(std::string_view sender) {
    RelayLine &line = *this;
    std::size_t dropped = line.turns.drop_sender(sender);
    if (dropped == 0)
        return;
    QLOG_LIMITED(line.departure_lines, QLOG_INFO,
                 "caller %s left the bus, %zu of its requests dropped unsent",
                 std::string(sender).c_str(), dropped);
}

// The text and len of a received answer as they may go on the bus: the bytes up to the
// first NUL made valid UTF-8, and a len no longer than that text. false when the body's
// len does not fit it.
bool RelayLine::answer_payload(const HelperMessage &msg, std::string *text, int32_t *len) {
    HelperRequest header = helper_message_header(msg);
    if (!helper_message_len_valid(msg)) {
        QLOG_ERR("response len %d does not fit a message!", header.len);
        text->clear();
        *len = 0;
        return false;
    }
    bool repaired = false;
    *text = quil_reply_payload_text(helper_message_payload(msg), &repaired);
    *len = header.len;
    if (repaired)
        QLOG_WARN("response payload is not UTF-8, invalid bytes replaced!");
    if (repaired || static_cast<std::size_t>(*len) > text->size())
        *len = static_cast<int32_t>(text->size());
    return true;
}

// Main loop: an answer the receiver took off queue 1.
void RelayLine::take_answer(const HelperMessage &msg) {
    QUIL_ASSERT_MAIN_LOOP();
    RelayLine &line = *this;
    HelperRequest header = helper_message_header(msg);
    RequestIds ids{header.serviceid, header.cid};
    QLOG_DEBUG("len:%d", header.len);

    bool matches_in_flight = line.in_flight && ids_of(line.in_flight->call) == ids;
    if (!matches_in_flight && line.owed.take(ids)) {
        // The late answer of a request that timed out: it is nobody's any more.
        QLOG_WARN("late answer for serviceid %d cid 0x%04x taken off, dropped", ids.serviceid,
                  ids.cid);
        forward_next();
        return;
    }
    if (!line.in_flight) {
        QLOG_WARN("answer for serviceid %d cid 0x%04x with no request waiting, dropped",
                  ids.serviceid, ids.cid);
        return;
    }
    InFlight &flight = *line.in_flight;
    if (matches_in_flight) {
        std::string text;
        int32_t len = 0;
        if (!answer_payload(msg, &text, &len)) {
            finish_in_flight(false);  // answered with the failure reply
            return;
        }
        flight.call.reply(header.rtcode, len, text);
        QLOG_DEBUG("Helper send resp!");
        finish_in_flight(header.rtcode == 0);
        return;
    }
    if (!flight.mismatched) {
        flight.mismatched = true;
        QLOG_ERR("Get mismatched message, drop it and retry to get response!");
        return;
    }
    // Another request's answer is never handed to this caller.
    QLOG_ERR("Get mismatched message again! return error to dbus!");
    finish_in_flight(false);
}

// "resp-recv": receives every answer on queue 1 and hands it to the main loop.
gpointer RelayLine::receive_answers(gpointer data) {
    auto *self = static_cast<RelayLine *>(data);
    for (;;) {
        auto msg = quil::alloc_zeroed<HelperMessage>(sizeof(HelperMessage));
        if (!msg) {
            QLOG_ERR("malloc failed!");
            quil_adapter_missing_queue_pause();
            continue;
        }
        int ret = quil_adapter_helperd_get_normal_msg_from_helperm(msg.get());
        if (ret == 0) {
            quil::run_in_main_loop([self, msg = std::move(msg)] { self->take_answer(*msg); });
            continue;
        }
        if (ret == -1) {
            // Queue 1's absence is reported by the control message receiver.
            quil_adapter_missing_queue_pause();
            continue;
        }
        if (errno == EINTR)
            continue;
        QLOG_DEBUG("errno:%s", std::strerror(errno));
        quil_adapter_missing_queue_pause();
    }
    return nullptr;
}

void RelayLine::quil_relay_forward(PendingCall call) {
    QUIL_ASSERT_MAIN_LOOP();
    RelayLine &line = *this;
    uid_t uid = call.uid().value_or(kUnknownUid);
    int32_t cid = call.cid();
    std::optional<uid_t> in_flight_uid;
    if (line.in_flight)
        in_flight_uid = line.in_flight->uid;
    if (!line.turns.admit(uid, std::move(call), in_flight_uid)) {
        QLOG_LIMITED(line.refusal_lines, QLOG_ERR,
                     "%zu requests wait for the MBIM helper, cid 0x%04x refused!",
                     line.turns.waiting(), static_cast<unsigned>(cid));
        return;  // the call answered its failure as it went
    }
    forward_next();
}

int RelayLine::quil_relay_receiver_start() {
    GThread *thread = g_thread_try_new("resp-recv", receive_answers, this, nullptr);
    if (thread == nullptr) {
        QLOG_ERR("thread init failed!");
        return -1;
    }
    g_thread_unref(thread);
    return 0;
}
