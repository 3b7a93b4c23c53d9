// SPDX-License-Identifier: GPL-2.0-or-later
#include "mbim_query_table.h"

#include <array>
#include <cstdio>
#include <memory>

#include "log.h"
#include "rate_limit.h"

namespace {

using quil::MbimQuery;

// The most slots a switch may name.
constexpr gint64 kSlots = 2;

// Returns the GError's own message, or a fixed text when there is none, so log lines never format
// a null.
const char *error_text(const GError *error) {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// A null string and an empty string both count as no text.
bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// A message that could not be made.
MbimMessageRef made(MbimMessage *message) {
    // Logs a message that could not be made but still wraps the null, so the caller sees null and
    // gives up.
    if (message == nullptr)
        QLOG_ERR("malloc failed!");
    return MbimMessageRef(message);
}

// A query without a payload ignores it, as do the builders below, except the one for a switch.
MbimMessageRef build_home_provider(std::string_view) {
    return made(mbim_message_home_provider_query_new(nullptr));
}

MbimMessageRef build_register_state(std::string_view) {
    return made(mbim_message_register_state_query_new(nullptr));
}

MbimMessageRef build_slot_mappings(std::string_view) {
    return made(mbim_message_ms_basic_connect_extensions_device_slot_mappings_query_new(nullptr));
}

MbimMessageRef build_subscriber_ready(std::string_view) {
    return made(mbim_message_subscriber_ready_status_query_new(nullptr));
}

// The slot the payload names, as strtoll reads it ("1x" is 1, "abc" and "" are 0).
MbimMessageRef build_slot_switch(std::string_view payload) {
    // Only the text before the first NUL byte counts, because the payload may carry one.
    std::string text(payload.substr(0, payload.find('\0')));
    gint64 requested = g_ascii_strtoll(text.c_str(), nullptr, 10);
    // kSlots is 2, so only 0 and 1 pass. "2" and "-1" are refused with a rate-limited line and no
    // message.
    if (requested < 0 || requested >= kSlots) {
        QLOG_LIMITED_HERE(QLOG_ERR, "Invalid slot:%ld!", static_cast<long>(requested));
        return nullptr;
    }
    MbimSlot slot{static_cast<guint32>(requested)};
    // The set message takes a count of 1 and a null-terminated array that points at the one slot
    // on the stack.
    const MbimSlot *slot_map[] = {&slot, nullptr};
    return made(mbim_message_ms_basic_connect_extensions_device_slot_mappings_set_new(1, slot_map,
                                                                                      nullptr));
}

// Logs why a response could not be parsed and frees the error, so callers hand over their GError.
std::optional<std::string> parse_failed(GError *error) {
    QLOG_ERR("error: couldn't parse response message: %s", error_text(error));
    g_clear_error(&error);
    return std::nullopt;
}

std::optional<std::string> read_home_provider(MbimMessage *response) {
    GError *error = nullptr;
    MbimProvider *provider = nullptr;
    if (!mbim_message_home_provider_response_parse(response, &provider, &error))
        return parse_failed(error);
    // Owns the provider from here, so it is freed on both returns below.
    std::unique_ptr<MbimProvider, decltype(&mbim_provider_free)> owned(provider,
                                                                       mbim_provider_free);
    // A parse that succeeded may still leave no provider or an empty id, and either one is read as
    // no answer.
    if (provider == nullptr || !has_text(provider->provider_id)) {
        // A home provider without an id is no answer.
        QLOG_ERR("error: couldn't parse response message: %s", "no provider id");
        return std::nullopt;
    }
    QLOG_DEBUG("get local mccmnc:%s", provider->provider_id);
    return std::string(provider->provider_id);
}

std::optional<std::string> read_register_state(MbimMessage *response) {
    GError *error = nullptr;
    // Only the register state and the provider id are asked for. The state is only logged, and
    // g_autofree frees the id on every return.
    MbimRegisterState register_state = MBIM_REGISTER_STATE_UNKNOWN;
    g_autofree gchar *provider_id = nullptr;
    if (!mbim_message_register_state_response_parse(response, nullptr, &register_state, nullptr,
                                                    nullptr, nullptr, &provider_id, nullptr,
                                                    nullptr, nullptr, &error))
        return parse_failed(error);
    if (!has_text(provider_id)) {
        QLOG_DEBUG("register state: %s", mbim_register_state_get_string(register_state));
        QLOG_DEBUG("don't get valid roam mccmnc!");
        return std::nullopt;
    }
    QLOG_DEBUG("provider id: %s", provider_id);
    return std::string(provider_id);
}

// The slot in use; the answer of a switch as well.
std::optional<std::string> read_slot(MbimMessage *response) {
    GError *error = nullptr;
    guint32 map_count = 0;
    MbimSlotArray *slot_map = nullptr;
    if (!mbim_message_ms_basic_connect_extensions_device_slot_mappings_response_parse(
            response, &map_count, &slot_map, &error))
        return parse_failed(error);
    std::unique_ptr<MbimSlotArray, decltype(&mbim_slot_array_free)> owned(slot_map,
                                                                          mbim_slot_array_free);
    // Exactly one mapping is expected. Zero or several mappings are logged with their count and
    // give no answer.
    if (map_count != 1 || slot_map == nullptr || slot_map[0] == nullptr) {
        QLOG_DEBUG("work slot not 1! Actual:%d", static_cast<int>(map_count));
        return std::nullopt;
    }
    int slot = static_cast<int>(slot_map[0]->slot);
    QLOG_DEBUG("found work slot:%d", slot);
    return std::to_string(slot);
}

std::optional<std::string> read_subscriber_ready(MbimMessage *response) {
    GError *error = nullptr;
    MbimSubscriberReadyState ready_state = MBIM_SUBSCRIBER_READY_STATE_FAILURE;
    if (!mbim_message_subscriber_ready_status_response_parse(
            response, &ready_state, nullptr, nullptr, nullptr, nullptr, nullptr, &error))
        return parse_failed(error);
    QLOG_DEBUG("ready state:%d", static_cast<int>(ready_state));
    // The ready state is returned as its unsigned number in decimal.
    return std::to_string(static_cast<unsigned>(ready_state));
}

// There is one row per query. slot_mappings and slot_switch share read_slot, because a switch is
// answered with the mapping in use.
constexpr auto query_rows = std::to_array<MbimQueryRow>({
    {MbimQuery::home_provider, build_home_provider, read_home_provider},
    {MbimQuery::register_state, build_register_state, read_register_state},
    {MbimQuery::slot_mappings, build_slot_mappings, read_slot},
    {MbimQuery::slot_switch, build_slot_switch, read_slot},
    {MbimQuery::subscriber_ready, build_subscriber_ready, read_subscriber_ready},
});

// Every query a command row routes to has its row here.
static_assert([] {
    // This runs at compile time: a command routed to MBIM whose query has no row here fails the
    // build.
    for (const auto &command : quil::command_names) {
        if (command.route.kind != quil::RouteKind::mbim)
            continue;
        bool found = false;
        for (const auto &row : query_rows)
            found = found || row.query == command.route.mbim;
        if (!found)
            return false;
    }
    return true;
}());

}  // namespace

// Searches the five rows in order; a query without a row, such as MbimQuery::none, gives null.
const MbimQueryRow *quil_mbim_query_row(quil::MbimQuery query) {
    for (const auto &row : query_rows) {
        if (row.query == query)
            return &row;
    }
    return nullptr;
}
