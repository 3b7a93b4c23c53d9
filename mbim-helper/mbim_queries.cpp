// SPDX-License-Identifier: GPL-2.0-or-later
// The request cids answered from MBIM queries, and the query issuers shared with the
// control path.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "handlers.h"
#include "log.h"
#include "mbim_connection.h"
#include "mbim_indications.h"
#include "rate_limit.h"

namespace {

constexpr int32_t CID_LOCAL_MCCMNC = 0x1007;
constexpr int32_t CID_NETWORK_MCCMNC = 0x4026;
constexpr int32_t CID_WORK_SLOT_INFO = 0x4027;
constexpr int32_t CID_SWITCH_WORK_SLOT = 0x4028;

constexpr int SEND_INVALID = -1;

// The request a command's user data owns, taken back by its completion.
using HeldRequest = std::unique_ptr<Request>;

HeldRequest held_request(gpointer user_data) {
    return HeldRequest(static_cast<Request *>(user_data));
}

// A request whose command never went out: the port did not become ready. It gets the
// default answer.
void request_not_ready(gpointer user_data, int code) {
    HeldRequest request = held_request(user_data);
    QLOG_ERR("Send request failed, error:%d", code);
}

// What the control path asks: an unanswered query is simply dropped.
MbimNotReadyFn control_not_ready(gpointer user_data) {
    return user_data == nullptr ? nullptr : request_not_ready;
}

int quil_adapter_helperm_get_work_slot_info(GAsyncReadyCallback callback, gpointer user_data) {
    MbimMessageRef message(
        mbim_message_ms_basic_connect_extensions_device_slot_mappings_query_new(nullptr));
    if (message == nullptr) {
        QLOG_ERR("malloc failed!");
        return SEND_INVALID;
    }
    QUIL_MBIM_COMMAND(std::move(message), callback, user_data, request_not_ready);
    return 0;
}

int quil_adapter_helperm_switch_work_slot(std::string payload, GAsyncReadyCallback callback,
                                          gpointer user_data) {
    QLOG_DEBUG("MBIM FLAG:%d", mbim_ready.load());
    gint64 requested = g_ascii_strtoll(payload.c_str(), nullptr, 10);
    if (static_cast<guint64>(requested) >= 2) {
        QLOG_LIMITED_HERE(QLOG_ERR, "Invalid slot:%ld!", static_cast<long>(requested));
        return SEND_INVALID;
    }
    MbimSlot slot{static_cast<guint32>(requested)};
    const MbimSlot *slot_map[] = {&slot, nullptr};

    MbimMessageRef message(mbim_message_ms_basic_connect_extensions_device_slot_mappings_set_new(
        1, slot_map, nullptr));
    if (message == nullptr) {
        QLOG_ERR("malloc failed!");
        return SEND_INVALID;
    }
    QUIL_MBIM_COMMAND_QUIET(std::move(message), callback, user_data, request_not_ready);
    return 0;
}

}  // namespace

int quil_adapter_helperm_get_local_mccmnc(GAsyncReadyCallback callback, gpointer user_data) {
    MbimMessageRef message(mbim_message_home_provider_query_new(nullptr));
    if (message == nullptr) {
        QLOG_ERR("malloc failed!");
        return SEND_INVALID;
    }
    QUIL_MBIM_COMMAND(std::move(message), callback, user_data, control_not_ready(user_data));
    return 0;
}

int quil_adapter_helperm_get_network_mccmnc(GAsyncReadyCallback callback, gpointer user_data) {
    MbimMessageRef message(mbim_message_register_state_query_new(nullptr));
    if (message == nullptr) {
        QLOG_ERR("malloc failed!");
        return SEND_INVALID;
    }
    QUIL_MBIM_COMMAND(std::move(message), callback, user_data, control_not_ready(user_data));
    return 0;
}

int quil_adapter_helperm_get_subscriber_ready_status(GAsyncReadyCallback callback) {
    MbimMessageRef message(mbim_message_subscriber_ready_status_query_new(nullptr));
    if (message == nullptr) {
        QLOG_ERR("malloc failed!");
        return SEND_INVALID;
    }
    QUIL_MBIM_COMMAND(std::move(message), callback, nullptr, nullptr);
    return 0;
}

bool quil_parse_mbim_request(Request &request, const CommandEntry &row) {
    if (row.mbim_ready == nullptr) {
        QLOG_LIMITED_HERE(QLOG_ERR, "Illegal param!");
        return false;
    }
    // The command's user data owns the request from here; its completion (or the
    // not-ready call) takes it back.
    auto held = std::make_unique<Request>(std::move(request));
    int ret = 0;
    switch (held->cid()) {
        case CID_LOCAL_MCCMNC:
            ret = quil_adapter_helperm_get_local_mccmnc(row.mbim_ready, held.get());
            break;
        case CID_NETWORK_MCCMNC:
            ret = quil_adapter_helperm_get_network_mccmnc(row.mbim_ready, held.get());
            break;
        case CID_WORK_SLOT_INFO:
            ret = quil_adapter_helperm_get_work_slot_info(row.mbim_ready, held.get());
            break;
        case CID_SWITCH_WORK_SLOT: {
            std::string_view payload = held->payload();
            ret = quil_adapter_helperm_switch_work_slot(
                std::string(payload.substr(0, payload.find('\0'))), row.mbim_ready, held.get());
            break;
        }
        default:
            QLOG_LIMITED_HERE(QLOG_ERR, "Not supported cid!");
            request = std::move(*held);
            return false;
    }
    if (ret != 0) {
        QLOG_ERR("Send request failed, error:%d", ret);
        request = std::move(*held);  // back to the caller for its default answer
        return false;
    }
    (void)held.release();
    QLOG_DEBUG("Send request finished");
    return true;
}

void quil_helperm_get_local_mccmnc_ready(GObject *source, GAsyncResult *res, gpointer user_data) {
    QLOG_DEBUG("enter!");
    HeldRequest request = held_request(user_data);
    if (!request) {
        QLOG_ERR("NULL pointer!");
        return;
    }
    GError *error = nullptr;
    MbimMessageRef response = quil_mbim_command_response(source, res, &error);
    if (response == nullptr) {
        QLOG_ERR("error: operation failed: %s", quil_mbim_error_text(error));
        g_clear_error(&error);
        return;  // the default answer
    }
    MbimProvider *provider = nullptr;
    if (!mbim_message_home_provider_response_parse(response.get(), &provider, &error)) {
        QLOG_ERR("error: couldn't parse response message: %s", quil_mbim_error_text(error));
        g_clear_error(&error);
        return;  // the default answer
    }
    if (provider == nullptr || !quil_mbim_has_text(provider->provider_id)) {
        // A home provider without an id is no answer.
        QLOG_ERR("error: couldn't parse response message: %s", "no provider id");
        if (provider != nullptr)
            mbim_provider_free(provider);
        return;  // the default answer
    }
    QLOG_DEBUG("get local mccmnc:%s", provider->provider_id);
    request->answer(0, provider->provider_id);
    mbim_provider_free(provider);
}

void quil_helperm_get_network_mccmnc_ready(GObject *source, GAsyncResult *res, gpointer user_data) {
    QLOG_DEBUG("enter!");
    HeldRequest request = held_request(user_data);
    if (!request) {
        QLOG_ERR("NULL pointer!");
        return;
    }
    GError *error = nullptr;
    MbimMessageRef response = quil_mbim_command_response(source, res, &error);
    if (response == nullptr) {
        QLOG_ERR("error: operation failed: %s", quil_mbim_error_text(error));
        g_clear_error(&error);
        return;  // the default answer
    }
    MbimRegisterState register_state = MBIM_REGISTER_STATE_UNKNOWN;
    gchar *provider_id = nullptr;
    if (!mbim_message_register_state_response_parse(response.get(), nullptr, &register_state,
                                                    nullptr, nullptr, nullptr, &provider_id,
                                                    nullptr, nullptr, nullptr, &error)) {
        QLOG_ERR("error: couldn't parse response message: %s", quil_mbim_error_text(error));
        g_clear_error(&error);
        return;  // the default answer
    }
    if (!quil_mbim_has_text(provider_id)) {
        QLOG_DEBUG("register state: %s", mbim_register_state_get_string(register_state));
        QLOG_DEBUG("don't get valid roam mccmnc!");
        g_free(provider_id);
        return;  // the default answer
    }
    QLOG_DEBUG("provider id: %s", provider_id);
    request->answer(0, provider_id);
    g_free(provider_id);
}

void quil_helperm_get_work_slot_id_ready(GObject *source, GAsyncResult *res, gpointer user_data) {
    QLOG_DEBUG("enter!");
    HeldRequest request = held_request(user_data);
    if (!request) {
        QLOG_ERR("NULL pointer!");
        return;
    }
    GError *error = nullptr;
    MbimMessageRef response = quil_mbim_command_response(source, res, &error);
    if (response == nullptr) {
        QLOG_ERR("error: operation failed: %s", quil_mbim_error_text(error));
        g_clear_error(&error);
        return;  // the default answer
    }
    guint32 map_count = 0;
    MbimSlotArray *slot_map = nullptr;
    if (!mbim_message_ms_basic_connect_extensions_device_slot_mappings_response_parse(
            response.get(), &map_count, &slot_map, &error)) {
        QLOG_ERR("error: couldn't parse response message: %s", quil_mbim_error_text(error));
        g_clear_error(&error);
        return;  // the default answer
    }
    if (map_count != 1 || slot_map == nullptr || slot_map[0] == nullptr) {
        QLOG_DEBUG("work slot not 1! Actual:%d", static_cast<int>(map_count));
        if (slot_map != nullptr)
            mbim_slot_array_free(slot_map);
        return;  // the default answer
    }
    char answer[32] = {};
    int slot = static_cast<int>(slot_map[0]->slot);
    QLOG_DEBUG("found work slot:%d", slot);
    std::snprintf(answer, sizeof(answer), "%d", slot);
    request->answer(0, answer);
    mbim_slot_array_free(slot_map);
}
