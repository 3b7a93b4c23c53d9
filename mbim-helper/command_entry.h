// SPDX-License-Identifier: GPL-2.0-or-later
// One row of the MBIM helper's command table, as its handlers and completions see it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "command_names.h"
#include "helper_parts.h"
#include "request.h"

struct CommandEntry;

// A handler, from the main loop: it moves the request into the work it starts (or
// answers it) and returns true; false when the work could not be started, the request
// then still the caller's (who gives it the default answer). `parts` are the objects it
// works through.
using HandlerFn = bool (*)(HelperParts &parts, Request &request, const CommandEntry &row);

// The completion of an AT row: the request and the modem's answer ("Read Error" when
// nothing came). It answers the request, or leaves that to its destructor.
using AtReadyFn = void (*)(Request request, std::string answer);

struct CommandEntry {
    int32_t cid;
    HandlerFn handler;
    AtReadyFn at_ready;           // AT rows
    quil::MbimQuery mbim;         // MBIM rows
    std::string_view at_command;  // AT rows and the fastboot flash's reboot command
};
