// SPDX-License-Identifier: GPL-2.0-or-later
// Where the fastboot flash under way lives (main loop only; one at a time, by the
// claim): made by main, filled where a request is accepted and emptied where its flash
// ends. First the wait for the module in fastboot mode after the reboot command, then
// the flash itself.
#pragma once

#include <memory>

class FastbootFlashRun {
  public:
    virtual ~FastbootFlashRun() = default;
};

struct FastbootFlashSlot {
    std::unique_ptr<FastbootFlashRun> flash;    // the flash, from its first status to its last
    std::unique_ptr<FastbootFlashRun> waiting;  // the wait for fastboot mode before it
};
