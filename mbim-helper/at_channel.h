// SPDX-License-Identifier: GPL-2.0-or-later
// The AT command channel: a request's AT command goes into the line of the module's AT
// port (at_port.h) and its completion gets the answer, all in the main loop. The
// handlers and completions named by the command table are declared in handlers.h.
#pragma once

#include <string>
#include <string_view>

#include "at_answer.h"
#include "command_entry.h"
#include "once.h"

class AtPort;

// What an AT command's completion gets: the request and the modem's answer.
using AtReady = quil::Once<void(Request request, std::string answer)>;

// Sends `at_command` for the request (checked as every AT row is: service id, payload,
// completion) and hands both to `ready` once the modem answered. False when refused
// (logged), the request then untouched; a request whose command finds no module is
// given the default answer.
bool quil_at_request(AtPort &port, Request &request, std::string_view at_command, AtReady ready);

// Hands the AT text to the exchange over the AT port (logs that AT goes over the AT
// port, then forwards to quil_adapter_send_at_over_gnss_message).
bool quil_adapter_send_message_async(AtPort &port, std::string_view at_text, AtReady ready,
                                     Request &request);

// Puts the command in the AT port's line; false (logged) for an empty command.
bool quil_adapter_send_at_over_gnss_message(AtPort &port, std::string_view at_text, AtReady ready,
                                            Request &request);
