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
#include "sysfs_devices.h"
#include "usb_id_answer.h"

namespace {

// This is the highest service id quil_at_request accepts; a request with serviceid 6 is refused
// before anything is sent.
constexpr int32_t kServiceIdMax = 5;
// quil_parse_send_atcmd_ready returns without answering whenever this text appears anywhere in the
// modem's answer.
constexpr std::string_view kReadError = "Read Error";

}  // namespace

bool quil_at_request(AtPort &port, Request &request, std::string_view at_command, AtReady ready) {
    // All checks come before sending, so a refused request never reaches the port. ready must hold
    // a callable because it later receives the answer.
    if (request.serviceid() > kServiceIdMax || !request.len_valid() || !request.terminated() ||
        !ready) {
        QLOG_LIMITED_HERE(QLOG_ERR, "Illegal param, %d, %d!", request.len(), 0);
        return false;
    }
    // On false the request has not been moved and stays with the caller. On true it has been moved
    // into the port's callback and is answered there.
    if (!quil_adapter_send_message_async(port, at_command, std::move(ready), request)) {
        QLOG_ERR("send message failed!");
        QLOG_ERR("Send request failed, error:%d", -1);
        return false;
    }
    QLOG_DEBUG("Send request finished");
    return true;
}

bool quil_parse_send_req_atcmd(HelperParts &parts, Request &request, const CommandEntry &row) {
    // This stays empty when the row names no ready handler, and quil_at_request then refuses the
    // request.
    AtReady ready;
    if (row.at_ready != nullptr)
        ready = row.at_ready;
    return quil_at_request(parts.at_port, request, row.at_command, std::move(ready));
}

bool quil_parse_send_set_atcmd(HelperParts &parts, Request &request, const CommandEntry &row) {
    // The buffer is zero-filled, and composing writes at most AT_SET_COMMAND_MAX characters plus
    // the NUL into it.
    auto command = quil::alloc_zeroed<char>(AT_SET_COMMAND_SIZE);
    if (!command) {
        QLOG_ERR("NULL pointer!");
        return false;
    }
    std::string_view payload = request.payload();
    // Only the bytes before the first NUL form the argument, and strnlen keeps the search inside
    // the payload; for example, "1,2\0xx" gives "1,2".
    std::string_view argument = payload.substr(0, strnlen(payload.data(), payload.size()));
    QLOG_DEBUG("%.*s   %d", static_cast<int>(argument.size()), argument.data(), __LINE__);

    std::string_view row_text = row.at_command;
    // For example, a 5-character row text leaves room for 122 argument characters, so a
    // 123-character argument is too_long and nothing is written.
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
    // The command is read up to its NUL and copied into a std::string before sending, so the
    // buffer may be freed when this function returns.
    if (!quil_at_request(parts.at_port, request, command.get(), std::move(ready))) {
        QLOG_LIMITED_HERE(QLOG_ERR, "command executed failed!");
        return false;
    }
    QLOG_DEBUG("%s   %d", command.get(), __LINE__);
    return true;
}

bool quil_adapter_send_message_async(AtPort &port, std::string_view at_text, AtReady ready,
                                     Request &request) {
    QLOG_DEBUG("Force to use AT over GNSS!");
    return quil_adapter_send_at_over_gnss_message(port, at_text, std::move(ready), request);
}

bool quil_adapter_send_at_over_gnss_message(AtPort &port, std::string_view at_text, AtReady ready,
                                            Request &request) {
    // Text after an embedded NUL is never sent, and a command that begins with NUL counts as
    // empty.
    at_text = at_text.substr(0, at_text.find('\0'));
    if (at_text.empty() || !ready) {
        QLOG_ERR("NULL pointer!");
        return false;
    }
    // The deadline is read before the request is moved into the callback below.
    Request::Clock::time_point wanted_until = request.deadline();
    port.send(std::string(at_text), wanted_until,
              [request = std::move(request),
               ready = std::move(ready)](std::optional<std::string> answer) mutable {
                  // Without an answer the request gets its failure reply, and ready is never
                  // called.
                  if (!answer) {
                      QLOG_LIMITED_HERE(QLOG_ERR, "can't get atport name!");
                      request.fail();
                      QLOG_LIMITED_HERE(QLOG_ERR,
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
    // Built from c_str, so the answer is read only up to its first NUL.
    std::string_view own(answer.c_str());
    if (own.find(kReadError) != std::string_view::npos)
        return;  // the default answer
    std::optional<std::string_view> result = quil_at_cut_out(quil_at_cut_rule(request.cid()), own);
    if (!result || result->empty()) {
        QLOG_DEBUG("found a NULL pointer!");
        return;
    }
    int32_t rtcode = 0;
    // A cut result that contains ERROR anywhere is still sent as the answer, but with rtcode 1
    // instead of 0.
    if (result->find("ERROR") != std::string_view::npos) {
        rtcode = 1;
        QLOG_LIMITED_HERE(QLOG_ERR, "[%s]:at_cmd return error:%.*s", __func__,
                          static_cast<int>(result->size()), result->data());
    }
    // A result longer than a body holds is cut by the sender.
    request.answer(rtcode, *result);
}

void quillon_get_subsysid_ready(Request request, std::string answer) {
    // The USB ids come from sysfs, at once. When they cannot be read the id is unknown:
    // the failure answer, never an id.
    std::optional<std::vector<UsbDevice>> usb = quil_usb_devices();
    // Only the sysfs read can fail here. Otherwise quil_usb_id_answer combines the AT answer, the
    // catalogue and the devices, and the result is always sent with rtcode 0.
    if (!usb) {
        QLOG_LIMITED_HERE(QLOG_ERR, "can't read the USB devices of /sys/bus/usb/devices");
        request.fail();
        return;
    }
    std::string text = quil_usb_id_answer(answer, quil_catalogue(), *usb);
    QLOG_DEBUG("%s     %d    ", text.c_str(), __LINE__);
    request.answer(0, text);
}
