// SPDX-License-Identifier: GPL-2.0-or-later
// The MBIM helper's command table, made from the command rows of core/command_names.h
// when it is compiled, its dispatcher and the rules every handler and every completion
// follows.
#pragma once

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "command_entry.h"
#include "helper_parts.h"
#include "helper_queue.h"
#include "request.h"

// Looks a cid up in table order; null when it has no row.
const CommandEntry *quil_find_command(int32_t cid);

// The default handler: answers rtcode 1 "ERROR" at once.
bool quil_resp_error_result(HelperParts &parts, Request &request, const CommandEntry &row);

// The requests: the thread "req_recv" takes type-1 messages off queue 0 and hands each to
// the main loop, where the dispatcher finds its row and hands it to the row's handler.
class RequestDispatch {
  public:
    RequestDispatch(HelperParts parts, Outbox &outbox) : parts_(parts), outbox_(outbox) {}
    RequestDispatch(const RequestDispatch &) = delete;
    RequestDispatch &operator=(const RequestDispatch &) = delete;

    // Starts the thread "req_recv". Returns 0 on success.
    int quil_main_receiver_init();

    // Main loop: dispatches one received request; every request gets exactly one
    // response.
    void quil_dispatch_request(Request request);

  private:
    static gpointer quil_helper_main_receiver(gpointer data);

    HelperParts parts_;
    Outbox &outbox_;
};
