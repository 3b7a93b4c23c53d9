// SPDX-License-Identifier: GPL-2.0-or-later
// Where the fastboot flash under way lives (main loop only; one at a time, by the
// claim): made by main, filled where a flash starts and emptied where it ends.
#pragma once

#include <memory>

class FastbootFlashRun {
  public:
    virtual ~FastbootFlashRun() = default;
};
using FastbootFlashSlot = std::unique_ptr<FastbootFlashRun>;
