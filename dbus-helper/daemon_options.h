// SPDX-License-Identifier: GPL-2.0-or-later
// The options of quil-helper-dbus beside the shared -v, -d and -l: the timers of the
// module's recovery and of a flashed module's return, shortened by the tests.
#pragma once

#include <chrono>

struct DbusHelperOptions {
    // How long a module found in its bootloader is left there before it is rebooted.
    std::chrono::seconds recovery_grace;
    // How long a flashed module may take to come back in normal mode.
    std::chrono::seconds return_wait;
};

// The built-in defaults.
DbusHelperOptions default_options();

// Takes --recovery-grace=SECONDS and --return-wait=SECONDS (or the value as the next
// word) out of argv, which keeps the other arguments in their order (*argc and the
// terminating null updated) for log_set. A value that is not a whole number of seconds
// from 0 to 3600 is logged and the default kept: `defaults` (the settings file's, or
// the built-in ones).
DbusHelperOptions quil_dbus_helper_options(int *argc, char **argv,
                                           DbusHelperOptions defaults = default_options());
