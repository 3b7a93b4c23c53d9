// SPDX-License-Identifier: GPL-2.0-or-later
#include "request_transmitter.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "authorization.h"
#include "callers.h"
#include "command_names.h"
#include "edl_flash.h"
#include "edl_preflight.h"
#include "flash_history.h"
#include "flash_run.h"
#include "flash_watch.h"
#include "gpio_reset.h"
#include "helper_queue.h"
#include "log.h"
#include "main_thread.h"
#include "module_catalogue.h"
#include "pending_call.h"
#include "rate_limit.h"
#include "relay_line.h"
#include "request_payload.h"

namespace {

// The commands served here are the local rows of the command table (the EDL flash,
// forwarded outside download mode, is a flash row).
static_assert(quil::find_command_cid(CID_PORT_STATE)->kind == quil::CommandKind::local);
static_assert(quil::find_command_cid(CID_HW_RESET)->kind == quil::CommandKind::local);
static_assert(quil::find_command_cid(CID_EDL_FLASH)->kind == quil::CommandKind::flash);

// Calls one uid may have held here at once (waiting for polkit, for the MBIM helper,
// or in flight); root's are never refused for this.
constexpr std::size_t kMaxCallsPerUid = 32;

constexpr std::string_view kResetSuccess = "reset_modem_hw_success";
constexpr std::string_view kResetFail = "reset_modem_hw_fail";

// A literal whose stated length counts its terminating NUL, as the reset replies do.
int32_t len_with_nul(std::string_view text) {
    return static_cast<int32_t>(text.size() + 1);
}

// A caller may ask as often as it likes while the USB devices cannot be read.
void log_port_state_unknown() {
    static quil::RateLimit lines;
    QLOG_LIMITED(lines, QLOG_ERR, "port state unknown, the probe gave no answer!");
}

// Moves a call into a callback that std::function can hold (it must be copyable).
std::shared_ptr<PendingCall> shared_call(PendingCall call) {
    return std::make_shared<PendingCall>(std::move(call));
}

// The USB devices are read from sysfs on the loop. When they cannot be read the state
// is unknown: the failure reply, never a state.
void serve_port_state(PendingCall &call) {
    std::optional<std::string_view> state = quil_port_state();
    if (!state) {
        log_port_state_unknown();
        call.fail();
        return;
    }
    call.reply(call.rtcode(), static_cast<int32_t>(state->size()), *state);
}

void serve_hw_reset(PendingCall &call) {
    if (quillon_reset_modem_hw_ready() != 0) {
        call.reply(1, len_with_nul(kResetFail), kResetFail);
        return;
    }
    call.reply(call.rtcode(), len_with_nul(kResetSuccess), kResetSuccess);
}

// What the worker finds out about an EDL flash request: in download mode (read on the
// loop, with the state's text for the history), whether the flash may begin.
struct EdlFlashCheck {
    std::string payload;
    std::string state;
    bool download_mode = false;
    QdlPayload fields;
    std::optional<std::string> refusal;
    std::function<void(EdlFlashCheck &)> done;
};

// The failure reply with the reason, and one log line; the history keeps the reply.
void refuse_edl_flash(FlashHistory &history, PendingCall &call, const std::string &reason,
                      HistoryTicket ticket) {
    // The reason may name a file of the package: one printable line of UTF-8.
    std::string answer =
        quil_reply_payload_text(quil_printable(std::string(EDL_REFUSED) + reason), nullptr);
    QLOG_ERR("%s", answer.c_str());
    history.end(ticket, quil::FlashOutcome::refused, answer);
    call.reply(1, static_cast<int32_t>(answer.size()), answer);
}

void check_edl_in_thread(GTask *, gpointer, gpointer data, GCancellable *) {
    auto *check = static_cast<EdlFlashCheck *>(data);
    if (check->download_mode)
        check->refusal = quil_edl_preflight(check->payload, &check->fields);
}

void edl_checked(GObject *, GAsyncResult *result, gpointer) {
    auto *check = static_cast<EdlFlashCheck *>(g_task_get_task_data(G_TASK(result)));
    EdlFlashCheck checked = std::move(*check);
    // Released here, with the call it holds, not by whichever thread lets the task go
    // last.
    g_task_set_task_data(G_TASK(result), nullptr, nullptr);
    checked.done(checked);
}

}  // namespace

// 0x2004: with the module waiting in download mode the flash runs here, in a thread
// of its own, one at a time, once the payload, the package and the power have been
// checked (in a worker: the loop never waits for the file system); otherwise the MBIM
// helper gets it.
void RequestTransmitter::serve_edl_flash(PendingCall call) {
    HistoryTicket ticket =
        history_.begin(quil::FlashKind::edl, call.forwarded_payload(), call.uid().value_or(0));
    // Without the module's mode the request can go neither road: the call answers its
    // failure as it goes.
    std::optional<std::string_view> state = quil_port_state();
    if (!state) {
        log_port_state_unknown();
        history_.end(ticket, quil::FlashOutcome::refused,
                     "the module's port state is unknown, the probe gave no answer");
        return;
    }
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, edl_checked, nullptr);
    auto check = std::make_unique<EdlFlashCheck>();
    check->payload = std::string(call.forwarded_payload());
    check->state = std::string(*state);
    check->download_mode = *state == "flashport\n";
    check->done = [this, call = shared_call(std::move(call)), ticket](EdlFlashCheck &checked) {
        auto refused = [this, ticket](std::string_view reason) {
            history_.end(ticket, quil::FlashOutcome::refused, reason);
        };
        // A stop that began meanwhile has answered the call: no flash starts now.
        if (call->answered()) {
            refused("quil-helper-dbus stopped before the flash began");
            return;
        }
        if (!checked.download_mode) {
            refused(std::string(EDL_REFUSED) + "the module is not in download mode (" +
                    quil_printable(checked.state) + ")");
            relay_.quil_relay_forward(std::move(*call));
            return;
        }
        if (quil::flash_busy(quil::FlashKind::edl)) {
            QLOG_ERR("an EDL flash is under way, refuse request!");
            refused("an EDL flash is under way");
            return;  // the call answers its failure as it goes
        }
        if (checked.refusal) {
            refuse_edl_flash(history_, *call, *checked.refusal, ticket);
            return;
        }
        if (edl_flash_.start(checked.payload, checked.fields) == EdlFlashStart::busy) {
            refused("an EDL flash is under way");
            return;  // the call answers its failure as it goes
        }
        history_.running(quil::FlashKind::edl, ticket);
        quil_flash_watch_started(quil::FlashKind::edl);
        call->reply(call->rtcode(), static_cast<int32_t>(EDL_FLASH_REPLY.size()), EDL_FLASH_REPLY);
    };
    g_task_set_task_data(task, check.release(), [](gpointer data) {
        std::unique_ptr<EdlFlashCheck>(static_cast<EdlFlashCheck *>(data));
    });
    g_task_run_in_thread(task, check_edl_in_thread);
}

// 0x100a goes to the MBIM helper; the history reads its answer: the flash runs, or how
// it ended before it did.
void RequestTransmitter::serve_fastboot_flash(PendingCall call) {
    HistoryTicket ticket =
        history_.begin(quil::FlashKind::fastboot, call.forwarded_payload(), call.uid().value_or(0));
    call.observe_answer([this, ticket](int32_t rtcode, std::string_view text) {
        if (auto ended = quil_history_fastboot_answer(rtcode, text))
            history_.end(ticket, ended->first, ended->second);
        else
            history_.running(quil::FlashKind::fastboot, ticket);
    });
    relay_.quil_relay_forward(std::move(call));
}

// An authorized call.
void RequestTransmitter::serve(PendingCall call) {
    switch (call.cid()) {
        case CID_HW_RESET:
            serve_hw_reset(call);
            return;
        case CID_EDL_FLASH:
            serve_edl_flash(std::move(call));
            return;
        case CID_PORT_STATE:
            serve_port_state(call);
            return;
        case CID_FASTBOOT_FLASH:
            serve_fastboot_flash(std::move(call));
            return;
        default:
            relay_.quil_relay_forward(std::move(call));
            return;
    }
}

// A call whose caller's uid is known: refused when the uid holds as many calls as it
// may, otherwise authorized.
void RequestTransmitter::admit(PendingCall call) {
    uid_t uid = *call.uid();
    // Counted with this call.
    if (uid != 0 && quil_calls_held_by(uid) > kMaxCallsPerUid) {
        static quil::RateLimit over_bound;
        if (unsigned more = 0; over_bound.due(&more))
            QLOG_ERR(
                "uid %u has %zu requests waiting, cid 0x%04x refused (%u more since the "
                "last line)!",
                static_cast<unsigned>(uid), kMaxCallsPerUid, static_cast<unsigned>(call.cid()),
                more);
        return;  // the call answers its failure as it goes
    }
    authorizer_.quil_authorize_request(std::move(call),
                                       [this](PendingCall allowed) { serve(std::move(allowed)); });
}

RequestTransmitter::RequestTransmitter(Callers &callers, Authorizer &authorizer, RelayLine &relay,
                                       FlashHistory &history, EdlFlashSlot &edl_flash)
    : callers_(callers),
      authorizer_(authorizer),
      relay_(relay),
      history_(history),
      edl_flash_(edl_flash) {
    QUIL_ASSERT_MAIN_LOOP();
}

RequestTransmitter::~RequestTransmitter() = default;

gboolean RequestTransmitter::request_transmitter(QuillonGdbusHelper *,
                                                 GDBusMethodInvocation *invocation,
                                                 GVariant *msgd_int, gpointer data) {
    auto *self = static_cast<RequestTransmitter *>(data);
    QLOG_DEBUG("enter! helper get request! req struct size: %ld",
               static_cast<long>(sizeof(HelperRequest)));
    PendingCall call(invocation, msgd_int);
    if (self->stopping_)
        return TRUE;  // answered with the failure reply

    // Nothing larger than a request record is kept, nor echoed.
    std::size_t payload_size = call.payload().size();
    if (!quil_request_within_bound(call.len(), payload_size)) {
        // Logged at most once a minute: every local user may send such calls.
        static quil::RateLimit refusals;
        if (unsigned more = 0; refusals.due(&more))
            QLOG_ERR(
                "request of %zu payload bytes with len %d does not fit a message, refused! "
                "(%u more since the last line)",
                payload_size, call.len(), more);
        call.fail_without_payload();
        return TRUE;
    }
    // len bytes are taken from the payload text: a len the text cannot honour is
    // refused before anything is read.
    if (!quil_request_len_valid(call.len(), payload_size)) {
        static quil::RateLimit invalid_lens;
        if (unsigned more = 0; invalid_lens.due(&more))
            QLOG_ERR(
                "invalid len %d for a payload of %zu bytes, refuse request! (%u more since "
                "the last line)",
                call.len(), payload_size, more);
        return TRUE;  // answered with the failure reply
    }
    self->callers_.quil_identify_caller(
        std::move(call), [self](PendingCall identified) { self->admit(std::move(identified)); });
    return TRUE;
}

void RequestTransmitter::quil_requests_stop() {
    QUIL_ASSERT_MAIN_LOOP();
    stopping_ = true;
    quil_fail_every_call();
}
