// SPDX-License-Identifier: GPL-2.0-or-later
// The AT command channel on the module's AT port.
#include "at_channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "at_port.h"
#include "handlers.h"
#include "heap_block.h"
#include "log.h"
#include "rate_limit.h"
#include "run_command.h"

namespace {

constexpr int32_t kServiceIdMax = 5;
constexpr std::string_view kReadError = "Read Error";
constexpr std::size_t kUsbIdBufferSize = 256;

// The id field of the lines of lsusb's listing that hold `device` (lsusb | grep DEVICE
// | awk '{print $6}'), the last one with its line end written to the start of buf, cut
// to what a 256-byte line read holds (buf is left as it was when there is none).
void read_last_usb_id(std::string_view listing, std::string_view device, char *buf,
                      std::size_t size) {
    std::string ids = quil::field_of_lines(quil::lines_with(listing, device), 6);
    if (ids.empty())
        return;
    std::string_view last = quil::last_line(ids);
    std::size_t room = std::min(size, kUsbIdBufferSize) - 1;
    std::size_t kept = std::min(last.size() + 1, room);
    std::memcpy(buf, last.data(), std::min(last.size(), kept));
    if (kept > last.size())
        buf[last.size()] = '\n';
    buf[kept] = '\0';
}

}  // namespace

bool quil_at_request(Request &request, std::string_view at_command, AtReady ready) {
    if (request.serviceid() > kServiceIdMax || !request.len_valid() || !request.terminated() ||
        !ready) {
        QLOG_LIMITED_HERE(QLOG_ERR, "Illegal param, %d, %d!", request.len(), 0);
        return false;
    }
    if (!quil_adapter_send_message_async(at_command, std::move(ready), request)) {
        QLOG_ERR("send message failed!");
        QLOG_ERR("Send request failed, error:%d", -1);
        return false;
    }
    QLOG_DEBUG("Send request finished");
    return true;
}

bool quil_parse_send_req_atcmd(Request &request, const CommandEntry &row) {
    AtReady ready;
    if (row.at_ready != nullptr)
        ready = row.at_ready;
    return quil_at_request(request, row.at_command, std::move(ready));
}

bool quil_parse_send_set_atcmd(Request &request, const CommandEntry &row) {
    auto command = quil::alloc_zeroed<char>(AT_SET_COMMAND_SIZE);
    if (!command) {
        QLOG_ERR("NULL pointer!");
        return false;
    }
    std::string_view payload = request.payload();
    std::string_view argument = payload.substr(0, strnlen(payload.data(), payload.size()));
    QLOG_DEBUG("%.*s   %d", static_cast<int>(argument.size()), argument.data(), __LINE__);

    std::string_view row_text = row.at_command;
    switch (quil_at_compose_set_command(row_text, argument, command.get(), AT_SET_COMMAND_SIZE)) {
        case SetCommandStatus::ok:
            break;
        case SetCommandStatus::too_long:
            QLOG_LIMITED_HERE(QLOG_ERR, "AT command too long: %zu + %zu > %zu!", row_text.size(),
                              argument.size(), AT_SET_COMMAND_MAX);
            return false;
        case SetCommandStatus::illegal_character:
            QLOG_LIMITED_HERE(QLOG_ERR, "Illegal character in AT argument, refused!");
            return false;
    }
    AtReady ready;
    if (row.at_ready != nullptr)
        ready = row.at_ready;
    if (!quil_at_request(request, command.get(), std::move(ready))) {
        QLOG_LIMITED_HERE(QLOG_ERR, "command executed failed!");
        return false;
    }
    QLOG_DEBUG("%s   %d", command.get(), __LINE__);
    return true;
}

bool quil_adapter_send_message_async(std::string_view at_text, AtReady ready, Request &request) {
    QLOG_DEBUG("Force to use AT over GNSS!");
    return quil_adapter_send_at_over_gnss_message(at_text, std::move(ready), request);
}

bool quil_adapter_send_at_over_gnss_message(std::string_view at_text, AtReady ready,
                                            Request &request) {
    at_text = at_text.substr(0, at_text.find('\0'));
    if (at_text.empty() || !ready) {
        QLOG_ERR("NULL pointer!");
        return false;
    }
    Request::Clock::time_point wanted_until = request.deadline();
    quil_at_port_send(std::string(at_text), wanted_until,
                      [request = std::move(request),
                       ready = std::move(ready)](std::optional<std::string> answer) mutable {
                          if (!answer) {
                              QLOG_LIMITED_HERE(QLOG_ERR, "can't get atport name!");
                              request.fail();
                              QLOG_LIMITED_HERE(
                                  QLOG_ERR,
                                  "Execute error or not matched! will call default resp!");
                              return;
                          }
                          ready(std::move(request), std::move(*answer));
                      });
    return true;
}

void quil_parse_send_atcmd_ready(Request request, std::string answer) {
    QLOG_DEBUG("%d   %d", request.cid(), __LINE__);
    QLOG_DEBUG("%s   %d", answer.c_str(), __LINE__);
    std::string_view own(answer.c_str());
    if (own.find(kReadError) != std::string_view::npos)
        return;  // the default answer
    std::optional<std::string_view> result = quil_at_cut_out(quil_at_cut_rule(request.cid()), own);
    if (!result || result->empty()) {
        QLOG_DEBUG("found a NULL pointer!");
        return;
    }
    int32_t rtcode = 0;
    if (result->find("ERROR") != std::string_view::npos) {
        rtcode = 1;
        QLOG_LIMITED_HERE(QLOG_ERR, "[%s]:at_cmd return error:%.*s", __func__,
                          static_cast<int>(result->size()), result->data());
    }
    // A result longer than a body holds is cut by the sender.
    request.answer(rtcode, *result);
}

void quillon_get_subsysid_ready(Request request, std::string answer) {
    // The USB ids come from lsusb, watched from the loop: the loop never waits for a tool.
    auto owned = std::make_shared<Request>(std::move(request));
    quil::run_argv_async({"lsusb"}, quil::kToolTimeLimit,
                         [owned, answer = std::move(answer)](int status, std::string listing) {
                             // lsusb missing or stopped at its limit: no id is known, the default
                             // answer.
                             if (status == -1)
                                 return;
                             std::size_t size = std::max(kUsbIdBufferSize, answer.size() + 1);
                             auto text = quil::alloc_zeroed<char>(size);
                             if (!text) {
                                 QLOG_ERR("malloc space for resp data failed!");
                                 return;
                             }
                             std::memcpy(text.get(), answer.data(), answer.size());
                             read_last_usb_id(listing, "Quillon", text.get(), size);
                             if (std::strstr(text.get(), "3f1e,0a12") != nullptr ||
                                 std::strstr(text.get(), "3f1e,f00f") != nullptr) {
                                 read_last_usb_id(listing, "QDL mode", text.get(), size);
                                 if (std::strstr(text.get(), "05c6:9008") == nullptr)
                                     std::snprintf(text.get(), size, "%s", "0000:0000");
                             }
                             std::size_t len = quil_at_strip_usb_id(text.get());
                             QLOG_DEBUG("%s     %d    ", text.get(), __LINE__);
                             owned->answer(0, std::string_view(text.get(), len));
                         });
}
