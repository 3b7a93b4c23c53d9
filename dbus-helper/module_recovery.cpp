// SPDX-License-Identifier: GPL-2.0-or-later
#include "module_recovery.h"

#include <string>
#include <vector>

#include "flash_watch.h"
#include "heap_block.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "presence_monitor.h"
#include "run_command.h"

namespace {

// Reboots tried for each time the module shows up in its bootloader.
constexpr int kMaxReboots = 3;
// As long as the flash's own reboot may take: the tool waits for the device first.
constexpr std::chrono::milliseconds kRebootLimit{60 * 1000};

}  // namespace

ModuleRecovery::ModuleRecovery(PresenceMonitor &presence, const FlashWatch &watch,
                               std::chrono::seconds grace)
    : presence_(presence), watch_(watch), grace_(grace) {}

void ModuleRecovery::update() {
    QUIL_ASSERT_MAIN_LOOP();
    if (presence_.state() != ModuleState::bootloader) {
        // It left: the next time it shows up there counts anew.
        tries_ = 0;
        given_up_ = false;
        grace_timer_.cancel();
        return;
    }
    if (rebooting_ || watch_.in_progress()) {
        grace_timer_.cancel();
        return;
    }
    if (tries_ >= kMaxReboots) {
        if (!given_up_) {
            given_up_ = true;
            QLOG_ERR("module still in its bootloader after %d reboots, left there", kMaxReboots);
        }
        return;
    }
    if (!grace_timer_.running()) {
        QLOG_DEBUG("module in its bootloader with no flash running, rebooted in %lld s",
                   static_cast<long long>(grace_.count()));
        grace_timer_.start(grace_, [this] { reboot(); });
    }
}

void ModuleRecovery::reboot() {
    ++tries_;
    rebooting_ = true;
    QLOG_WARN("module left in its bootloader, rebooting it");
    int attempt = tries_;
    quil::run_argv_async(
        {"fastboot", "reboot"}, kRebootLimit, [this, attempt](int status, std::string) {
            rebooting_ = false;
            if (quil::exited_ok(status))
                QLOG_INFO("fastboot reboot done (%d of %d)", attempt, kMaxReboots);
            else
                QLOG_ERR("fastboot reboot failed (%d of %d)", attempt, kMaxReboots);
            // Where it went: at work, gone for a moment, or still there.
            presence_.check([this](ModuleState) { update(); });
        });
}
