// SPDX-License-Identifier: GPL-2.0-or-later
#include "module_recovery.h"

#include <string>
#include <vector>

#include "flash_watch.h"
#include "heap_block.h"
#include "log.h"
#include "loop_timer.h"
#include "presence_monitor.h"
#include "run_command.h"

namespace {

// Reboots tried for each time the module shows up in its bootloader.
constexpr int kMaxReboots = 3;
// As long as the flash's own reboot may take: the tool waits for the device first.
constexpr std::chrono::milliseconds kRebootLimit{60 * 1000};

class Recovery {
  public:
    void start(std::chrono::seconds grace) {
        grace_ = grace;
        quil_presence_on_change([this](ModuleState) { update(); });
        quil_flash_watch_on_change([this] { update(); });
        update();
    }

  private:
    // Decides from the module's state and the flashes whether a reboot is due.
    void update() {
        if (quil_presence_state() != ModuleState::bootloader) {
            // It left: the next time it shows up there counts anew.
            tries_ = 0;
            given_up_ = false;
            grace_timer_.cancel();
            return;
        }
        if (rebooting_ || quil_flash_in_progress()) {
            grace_timer_.cancel();
            return;
        }
        if (tries_ >= kMaxReboots) {
            if (!given_up_) {
                given_up_ = true;
                QLOG_ERR("module still in its bootloader after %d reboots, left there",
                         kMaxReboots);
            }
            return;
        }
        if (!grace_timer_.running()) {
            QLOG_DEBUG("module in its bootloader with no flash running, rebooted in %lld s",
                       static_cast<long long>(grace_.count()));
            grace_timer_.start(grace_, on_grace_over, this);
        }
    }

    static gboolean on_grace_over(gpointer data) {
        auto *self = static_cast<Recovery *>(data);
        self->grace_timer_.fired();
        self->reboot();
        return G_SOURCE_REMOVE;
    }

    void reboot() {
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
                // Where it went: at work, gone for a moment, or still
                // there.
                quil_presence_check([this](ModuleState) { update(); });
            });
    }

    std::chrono::seconds grace_ = kDefaultRecoveryGrace;
    int tries_ = 0;
    bool given_up_ = false;
    bool rebooting_ = false;
    quil::LoopTimer grace_timer_;
};

}  // namespace

void quil_recovery_start(std::chrono::seconds grace) {
    static Recovery recovery;
    recovery.start(grace);
}
