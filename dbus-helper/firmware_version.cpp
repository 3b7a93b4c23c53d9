// SPDX-License-Identifier: GPL-2.0-or-later
#include "firmware_version.h"

#include <glib.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "dbus_service.h"
#include "flash_watch.h"
#include "log.h"
#include "main_thread.h"
#include "pending_call.h"
#include "presence_monitor.h"
#include "relay_line.h"

namespace {

// The firmware version (AT+CGMR), asked as the daemon's own request.
constexpr std::int32_t kFirmwareVersionCid = 0x1002;
constexpr std::int32_t kOwnServiceId = 0;
constexpr std::size_t kVersionMax = 128;

class FirmwareVersion {
  public:
    void start() {
        quil_presence_on_change([this](ModuleState state) { module_state(state); });
    }

    const std::string &version() const { return version_; }

    void told(std::string_view text) {
        std::string version = quil_firmware_text(text);
        if (version.empty())
            return;
        if (version != version_) {
            version_ = version;
            quil_helper_service_set_firmware_version(version_);
        }
        auto listeners = listeners_;
        for (const auto &listener : listeners)
            listener(version_);
    }

    void on_told(std::function<void(const std::string &)> listener) {
        listeners_.push_back(std::move(listener));
    }

    void ask() {
        if (asking_)
            return;
        asking_ = true;
        quil_relay_forward(PendingCall::own_request(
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

  private:
    void module_state(ModuleState state) {
        // A flash waiting for its module asks on its own.
        if (state == ModuleState::normal && !quil_flash_in_progress())
            ask();
    }

    std::string version_;
    bool asking_ = false;
    std::vector<std::function<void(const std::string &)>> listeners_;
};

// Main loop only.
FirmwareVersion &firmware() {
    static FirmwareVersion state;
    return state;
}

}  // namespace

void quil_firmware_start() {
    QUIL_ASSERT_MAIN_LOOP();
    firmware().start();
}

void quil_firmware_ask() {
    QUIL_ASSERT_MAIN_LOOP();
    firmware().ask();
}

const std::string &quil_firmware_version() {
    QUIL_ASSERT_MAIN_LOOP();
    return firmware().version();
}

void quil_firmware_version_told(std::string_view text) {
    QUIL_ASSERT_MAIN_LOOP();
    firmware().told(text);
}

void quil_firmware_on_told(std::function<void(const std::string &)> listener) {
    QUIL_ASSERT_MAIN_LOOP();
    firmware().on_told(std::move(listener));
}

std::string quil_firmware_text(std::string_view answer) {
    answer = answer.substr(0, answer.find('\0'));
    while (!answer.empty() && g_ascii_isspace(answer.front()))
        answer.remove_prefix(1);
    while (!answer.empty() && g_ascii_isspace(answer.back()))
        answer.remove_suffix(1);
    std::string text = quil_printable(answer);
    if (text.size() > kVersionMax) {
        std::size_t end = kVersionMax;
        // Not inside a character of several bytes.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            --end;
        text.resize(end);
    }
    return text;
}
