// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_table.h"

#include <memory>
#include <string_view>
#include <utility>

#include "command_names.h"
#include "fastboot_flash.h"
#include "handlers.h"
#include "helper_stop.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "rate_limit.h"

namespace {

using quil::AtCutRule;
using quil::CommandKind;
using quil::RouteKind;

// Ids that no command row names but older peers sent, each answered "ERROR" as it
// always was: the control ids and unserved commands at once, an AT query without a
// completion or without a command text by the AT channel's refusal.
struct UnnamedRow {
    int32_t cid;
    HandlerFn handler;
    AtReadyFn at_ready;
};
constexpr auto unnamed_rows = std::to_array<UnnamedRow>({
    {0x0001, quil_resp_error_result, nullptr},
    {0x0002, quil_resp_error_result, nullptr},
    {0x0004, quil_resp_error_result, nullptr},
    {0x0010, quil_resp_error_result, nullptr},
    {0x0012, quil_resp_error_result, nullptr},
    {0x0014, quil_resp_error_result, nullptr},
    {0x0016, quil_resp_error_result, nullptr},
    {0x0018, quil_resp_error_result, nullptr},
    {0x0019, quil_resp_error_result, nullptr},
    {0x1009, quil_parse_send_req_atcmd, nullptr},
    {0x401e, quil_parse_send_req_atcmd, quil_parse_send_atcmd_ready},
    {0x4006, quil_resp_error_result, nullptr},
    {0x4029, quil_resp_error_result, nullptr},
});

constexpr HandlerFn handler_of(const quil::CommandName &row) {
    switch (row.route.kind) {
        case RouteKind::at:
            return row.kind == CommandKind::set ? quil_parse_send_set_atcmd
                                                : quil_parse_send_req_atcmd;
        case RouteKind::mbim:
            return quil_parse_mbim_request;
        case RouteKind::fastboot:
            return quillon_fastboot_flash_request;
        case RouteKind::local:
        case RouteKind::missing:
            break;
    }
    return quil_resp_error_result;
}

constexpr AtReadyFn at_ready_of(const quil::CommandName &row) {
    if (row.route.kind != RouteKind::at)
        return nullptr;
    return row.route.cut == AtCutRule::module_usb_id ? quillon_get_subsysid_ready
                                                     : quil_parse_send_atcmd_ready;
}

constexpr auto command_table = [] {
    std::array<CommandEntry, quil::command_names.size() + unnamed_rows.size()> table{};
    std::size_t i = 0;
    for (const quil::CommandName &row : quil::command_names) {
        table[i++] = {row.cid, handler_of(row), at_ready_of(row), row.route.mbim,
                      row.route.at_text};
    }
    for (const UnnamedRow &row : unnamed_rows)
        table[i++] = {row.cid, row.handler, row.at_ready, quil::MbimQuery::none, {}};
    return table;
}();

static_assert(
    [] {
        for (const UnnamedRow &row : unnamed_rows) {
            if (quil::find_command_cid(row.cid) != nullptr)
                return false;
        }
        return true;
    }(),
    "an unnamed id has a command row");

}  // namespace

const CommandEntry *quil_find_command(int32_t cid) {
    for (const auto &row : command_table) {
        if (row.cid == cid)
            return &row;
    }
    return nullptr;
}

gpointer RequestDispatch::quil_helper_main_receiver(gpointer data) {
    auto *self = static_cast<RequestDispatch *>(data);
    auto buffer = std::make_unique<HelperMessage>();
    QLOG_DEBUG("Enter to loop: get request and deal!");
    MissingQueueLog missing_queue;
    for (;;) {
        // Looked up first, so that a queue made again is reported when it is found,
        // not when its first message comes.
        if (quil_adapter_get_helper_seq_id(HELPER_QUEUE_TO_HELPERM) == -1) {
            QUIL_QUEUE_MISSING(missing_queue);
            continue;
        }
        QUIL_QUEUE_FOUND(missing_queue);
        if (quil_adapter_helperm_get_normal_msg_from_helperd(buffer.get()) != 0)
            continue;  // removed meanwhile (the next look-up says so) or interrupted
        QLOG_DEBUG("get valid request, call receiver!");
        // Only taken here: everything it leads to happens in the main loop (a request the
        // loop never takes gets its default answer as it goes).
        quil::run_in_main_loop([self, request = Request(*buffer, self->outbox_)]() mutable {
            self->quil_dispatch_request(std::move(request));
        });
    }
    return nullptr;
}

void RequestDispatch::quil_dispatch_request(Request request) {
    QUIL_ASSERT_MAIN_LOOP();
    QLOG_DEBUG("serviceid: %d", request.serviceid());
    QLOG_DEBUG("cid: 0x%04x", static_cast<unsigned>(request.cid()));
    QLOG_DEBUG("rtcode: %d", request.rtcode());
    QLOG_DEBUG("len: %d", request.len());
    if (!request.len_valid()) {
        // The body cannot hold what len claims; nothing past the body is read.
        QLOG_LIMITED_HERE(QLOG_ERR, "invalid request len: %d", request.len());
        return;  // the default answer
    }
    std::string_view payload = request.payload();
    QLOG_DEBUG("str: \"%.*s\"", static_cast<int>(payload.size()), payload.data());
    if (parts_.stop.stopping()) {
        // Only the flash under way is finished before the daemon ends.
        request.fail();
        QLOG_DEBUG("stopping, request answered with the default answer");
        return;
    }

    const CommandEntry *row = quil_find_command(request.cid());
    if (row != nullptr && row->handler(parts_, request, *row)) {
        QLOG_DEBUG("finished!");
        return;
    }
    // The caller's answer first; the line follows it, off the answer's way.
    request.fail();
    QLOG_LIMITED_HERE(QLOG_ERR, "Execute error or not matched! will call default resp!");
}

bool quil_resp_error_result(HelperParts &, Request &request, const CommandEntry &) {
    request.fail();
    return true;
}

int RequestDispatch::quil_main_receiver_init() {
    GThread *thread = g_thread_try_new("req_recv", quil_helper_main_receiver, this, nullptr);
    if (thread == nullptr) {
        QLOG_ERR("thread init failed!");
        return -1;
    }
    g_thread_unref(thread);
    return 0;
}
