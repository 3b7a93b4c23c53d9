// SPDX-License-Identifier: GPL-2.0-or-later
// Handlers and completions named by the command table, one family per file: AT
// channel and MBIM queries (the fastboot flash's in fastboot_flash.h).
#pragma once

#include "command_entry.h"

// AT channel.
bool quil_parse_send_req_atcmd(HelperParts &parts, Request &request, const CommandEntry &row);
bool quil_parse_send_set_atcmd(HelperParts &parts, Request &request, const CommandEntry &row);
void quil_parse_send_atcmd_ready(Request request, std::string answer);
void quillon_get_subsysid_ready(Request request, std::string answer);

// MBIM queries: the row's query, built and read by mbim_query_table.*.
bool quil_parse_mbim_request(HelperParts &parts, Request &request, const CommandEntry &row);
