// SPDX-License-Identifier: GPL-2.0-or-later
// Sending the MBIM queries of mbim_query_table.h: for a request (its handler and its
// completion) and for the MBIM helper itself. Main loop only.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "once.h"

#include "command_names.h"

class MbimLink;

// The answer of one of the helper's own queries, read by its row (nullopt when the
// command failed or the response held none; the lines are written).
using MbimAnswerFn = quil::Once<void(std::optional<std::string> answer)>;

// Sends one of the helper's own queries (no payload); `answered` gets its answer, unless
// the port never becomes ready (then nothing: the helper asks again when it opens).
void quil_mbim_ask(MbimLink &link, quil::MbimQuery query, MbimAnswerFn answered);
