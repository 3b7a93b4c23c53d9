// SPDX-License-Identifier: GPL-2.0-or-later
#include "firmware_version.h"

#include <glib.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "dbus_service.h"
#include "log.h"
#include "main_thread.h"
#include "pending_call.h"
#include "relay_line.h"

namespace {

// The firmware version (AT+CGMR), asked as the daemon's own request.
constexpr std::int32_t kFirmwareVersionCid = 0x1002;
constexpr std::int32_t kOwnServiceId = 0;
constexpr std::size_t kVersionMax = 128;

}  // namespace

// Hands out a reference to the kept string, so it changes under the caller when a later told()
// stores another version.
const std::string &FirmwareVersion::version() const {
    QUIL_ASSERT_MAIN_LOOP();
    return version_;
}

// The answer is cleaned by quil_firmware_text first; an answer that cleans to nothing is dropped
// without touching the property or any listener. The property is only set when the version
// changed, but every listener is called for each non-empty answer, repeats included.
void FirmwareVersion::told(std::string_view text) {
    QUIL_ASSERT_MAIN_LOOP();
    std::string version = quil_firmware_text(text);
    if (version.empty())
        return;
    if (version != version_) {
        version_ = version;
        service_.set_firmware_version(version_);
    }
    // Iterates over a copy so a listener that calls on_told() during the loop cannot invalidate
    // the iteration.
    auto listeners = listeners_;
    for (const auto &listener : listeners)
        listener(version_);
}

void FirmwareVersion::on_told(std::function<void(const std::string &)> listener) {
    QUIL_ASSERT_MAIN_LOOP();
    listeners_.push_back(std::move(listener));
}

void FirmwareVersion::ask() {
    QUIL_ASSERT_MAIN_LOOP();
    // At most one question is out at a time; asking_ is cleared in the callback whatever the
    // answer, so a question that never answers blocks later ones.
    if (asking_)
        return;
    asking_ = true;
    relay_.quil_relay_forward(PendingCall::own_request(
        kOwnServiceId, kFirmwareVersionCid, [this](std::int32_t rtcode, std::string_view text) {
            asking_ = false;
            if (rtcode == 0 && !quil_firmware_text(text).empty()) {
                QLOG_INFO("module at work with firmware %s", quil_firmware_text(text).c_str());
                told(text);
            } else {
                QLOG_INFO("module at work, its firmware version not told (rtcode %d)",
                          static_cast<int>(rtcode));
            }
        }));
}

std::string quil_firmware_text(std::string_view answer) {
    // Only the text before the first NUL counts.
    answer = answer.substr(0, answer.find('\0'));
    while (!answer.empty() && g_ascii_isspace(answer.front()))
        answer.remove_prefix(1);
    while (!answer.empty() && g_ascii_isspace(answer.back()))
        answer.remove_suffix(1);
    std::string text = quil_printable(answer);
    if (text.size() > kVersionMax) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a lead byte:
        // with a two-byte character at bytes 127–128, text[128] is its second byte, end becomes
        // 127 and 127 bytes are kept.
        std::size_t end = kVersionMax;
        // Not inside a character of several bytes.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            --end;
        text.resize(end);
    }
    return text;
}
