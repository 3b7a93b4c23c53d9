// SPDX-License-Identifier: GPL-2.0-or-later
// The request cids answered from MBIM queries, and the helper's own queries: both built
// and read by their row in mbim_query_table.*.
#include "mbim_queries.h"

#include <memory>
#include <string_view>
#include <utility>

#include "handlers.h"
#include "helper_parts.h"
#include "log.h"
#include "main_thread.h"
#include "mbim_connection.h"
#include "mbim_query_table.h"
#include "rate_limit.h"

namespace {

// A request's query on its way: the request and the row that reads its answer, owned
// by the command's user data and taken back by its completion.
struct HeldQuery {
    Request request;
    const MbimQueryRow *row;
};

std::unique_ptr<HeldQuery> held_query(gpointer user_data) {
    return std::unique_ptr<HeldQuery>(static_cast<HeldQuery *>(user_data));
}

// The answer read out of a finished command, or nullopt (logged).
std::optional<std::string> read_answer(const MbimQueryRow &row, GObject *source,
                                       GAsyncResult *res) {
    GError *error = nullptr;
    MbimMessageRef response = quil_mbim_command_response(source, res, &error);
    if (response == nullptr) {
        QLOG_ERR("error: operation failed: %s", quil_mbim_error_text(error));
        g_clear_error(&error);
        return std::nullopt;
    }
    return row.read(response.get());
}

// A request whose command never went out: the port did not become ready. It gets the
// default answer.
void request_not_ready(gpointer user_data, int code) {
    std::unique_ptr<HeldQuery> held = held_query(user_data);
    QLOG_ERR("Send request failed, error:%d", code);
}

void request_answered(GObject *source, GAsyncResult *res, gpointer user_data) {
    QLOG_DEBUG("enter!");
    std::unique_ptr<HeldQuery> held = held_query(user_data);
    std::optional<std::string> answer = read_answer(*held->row, source, res);
    if (answer)
        held->request.answer(0, *answer);
    // Otherwise the default answer, as the request goes.
}

struct OwnQuery {
    const MbimQueryRow *row;
    MbimAnswerFn answered;
};

void own_answered(GObject *source, GAsyncResult *res, gpointer user_data) {
    QLOG_DEBUG("enter!");
    std::unique_ptr<OwnQuery> own(static_cast<OwnQuery *>(user_data));
    own->answered(read_answer(*own->row, source, res));
}

void own_not_ready(gpointer user_data, int) {
    std::unique_ptr<OwnQuery> own(static_cast<OwnQuery *>(user_data));
}

}  // namespace

bool quil_parse_mbim_request(HelperParts &parts, Request &request, const CommandEntry &entry) {
    QUIL_ASSERT_MAIN_LOOP();
    const MbimQueryRow *row = quil_mbim_query_row(entry.mbim);
    if (row == nullptr) {
        QLOG_LIMITED_HERE(QLOG_ERR, "Illegal param!");
        return false;
    }
    MbimMessageRef message = row->build(request.payload());
    if (message == nullptr) {
        QLOG_ERR("Send request failed, error:%d", -1);
        return false;  // the caller's default answer
    }
    // The command's user data owns the request from here; its completion (or the
    // not-ready call) takes it back.
    auto held = std::make_unique<HeldQuery>(HeldQuery{std::move(request), row});
    QUIL_MBIM_COMMAND(parts.link, std::move(message), request_answered, held.release(),
                      request_not_ready);
    QLOG_DEBUG("Send request finished");
    return true;
}

void quil_mbim_ask(MbimLink &link, quil::MbimQuery query, MbimAnswerFn answered) {
    QUIL_ASSERT_MAIN_LOOP();
    const MbimQueryRow *row = quil_mbim_query_row(query);
    if (row == nullptr)
        return;
    MbimMessageRef message = row->build({});
    if (message == nullptr)
        return;
    auto own = std::make_unique<OwnQuery>(OwnQuery{row, std::move(answered)});
    QUIL_MBIM_COMMAND(link, std::move(message), own_answered, own.release(), own_not_ready);
}
