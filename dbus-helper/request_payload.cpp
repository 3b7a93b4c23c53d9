// SPDX-License-Identifier: GPL-2.0-or-later
#include "request_payload.h"

#include <glib.h>

#include "helper_queue.h"

bool quil_request_within_bound(int32_t len, std::size_t payload_size) {
    // A negative len passes this check, since only the upper bounds are tested here; for example,
    // len -1 with 10 payload bytes is refused later by quil_request_len_valid.
    return len <= HELPER_MAX_PAYLOAD &&
           payload_size <= static_cast<std::size_t>(HELPER_MAX_PAYLOAD);
}

bool quil_request_len_valid(int32_t len, std::size_t payload_size) {
    return len >= 0 && len <= HELPER_MAX_PAYLOAD && static_cast<std::size_t>(len) <= payload_size;
}

std::string quil_reply_payload_text(std::string_view payload, bool *repaired) {
    // When there is no NUL, find returns npos and substr keeps the whole payload.
    std::string_view text = payload.substr(0, payload.find('\0'));
    auto size = static_cast<gssize>(text.size());
    if (g_utf8_validate(text.data(), size, nullptr)) {
        if (repaired != nullptr)
            *repaired = false;
        return std::string(text);
    }
    if (repaired != nullptr)
        *repaired = true;
    // GLib allocates the repaired copy, which is copied into out and then freed with g_free.
    gchar *valid = g_utf8_make_valid(text.data(), size);
    std::string out(valid);
    g_free(valid);
    return out;
}
