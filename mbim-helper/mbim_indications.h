// SPDX-License-Identifier: GPL-2.0-or-later
// MBIM indications, the SIM state tracking and the helper's own queries that follow
// it (the SIM's ready state, its home network, the registered network).
#pragma once

#include <libmbim-glib.h>

#include <cstdint>

#include "loop_timer.h"
#include "sim_state.h"

class MbimLink;

// The SIM state as reported to the D-Bus helper, and the helper's own queries that follow
// it. Main-loop thread only.
class SimTracker {
  public:
    explicit SimTracker(MbimLink &link) : link_(link) {}
    SimTracker(const SimTracker &) = delete;
    SimTracker &operator=(const SimTracker &) = delete;

    // An indication of the device (its "device-indicate-status" signal).
    void quil_port_notification_cb(MbimDevice *device, MbimMessage *message);

    // Clears the SIM-inserted flag without reporting anything (module removed).
    void clear_inserted() { sim_inserted_ = false; }

    // The helper's own queries, for control cids 16, 18 and 20 and after the SIM state
    // changed: the SIM's ready state (applied as an indication's), its home network and
    // the registered network (reported to the D-Bus helper).
    void ask_sim_state();
    void ask_home_provider();
    void ask_register_state();

  private:
    // Named as their log lines have always named them.
    void quil_sim_state_apply(uint32_t ready_state, SimStateSource source);
    void quil_basic_connect_notification_subscriber_ready_status(MbimDevice *device,
                                                                 MbimMessage *message);
    void home_provider_retry();
    void home_provider_retry_now();

    MbimLink &link_;
    bool sim_inserted_ = false;
    int32_t home_provider_retries_ = 0;
    // The pause before the next home provider query.
    quil::LoopTimer home_provider_pause_;
};
