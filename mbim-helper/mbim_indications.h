// SPDX-License-Identifier: GPL-2.0-or-later
// MBIM indications, the SIM state tracking and the helper's own queries that follow
// it (the SIM's ready state, its home network, the registered network).
#pragma once

#include <libmbim-glib.h>

#include "sim_state.h"

// ---- indications and answers (main-loop thread) --------------------------------

// Handler of the device's "device-indicate-status" signal.
void quil_port_notification_cb(MbimDevice *device, MbimMessage *message, gpointer user_data);

// Clears the SIM-inserted flag without reporting anything (module removed).
void quil_sim_inserted_clear();

// The helper's own queries, for control cids 16, 18 and 20 and after the SIM state
// changed: the SIM's ready state (applied as an indication's), its home network and the
// registered network (reported to the D-Bus helper).
void quil_sim_state_ask();
void quil_home_provider_ask();
void quil_register_state_ask();
