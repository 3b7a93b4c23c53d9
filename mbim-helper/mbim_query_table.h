// SPDX-License-Identifier: GPL-2.0-or-later
// Every MBIM query the MBIM helper makes, one row each: how its message is built and how
// its answer is read. A request's query and the helper's own (the SIM state, the home
// and the registered network it reports) are the same row: one parser per answer.
// Nothing here sends anything; mbim_queries.* does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command_names.h"
#include "mbim_owners.h"

struct MbimQueryRow {
    quil::MbimQuery query;
    // The message for a request's payload (ignored by a query without one); null, with
    // its line written, when the payload is refused or the message could not be made.
    MbimMessageRef (*build)(std::string_view payload);
    // The answer read out of a response that reported success: the provider id, the
    // slot, the SIM's ready state as a number; nullopt, with its lines written, when the
    // response holds none.
    std::optional<std::string> (*read)(MbimMessage *response);
};

// The row of a query; null for MbimQuery::none.
const MbimQueryRow *quil_mbim_query_row(quil::MbimQuery query);
