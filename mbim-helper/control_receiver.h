// SPDX-License-Identifier: GPL-2.0-or-later
// Control messages on queue 0: the thread "control_recv" takes them off the queue and
// hands each to the main loop, where it is acted on.
#pragma once

#include <glib.h>

#include "helper_queue.h"

class AtPort;
class HelperStop;
class MbimLink;
class SimTracker;

class ControlReceiver {
  public:
    ControlReceiver(AtPort &at_port, MbimLink &link, SimTracker &sim, HelperStop &stop)
        : at_port_(at_port), link_(link), sim_(sim), stop_(stop) {}
    ControlReceiver(const ControlReceiver &) = delete;
    ControlReceiver &operator=(const ControlReceiver &) = delete;

    // Starts the queues and the thread "control_recv". Returns 0 on success.
    int quil_helperm_control_receiver_init();

    // Main loop: acts on one received control message.
    void quil_helper_control_dispatch(const HelperMessage &msg);

  private:
    static gpointer quil_helper_control_receiver(gpointer data);

    AtPort &at_port_;
    MbimLink &link_;
    SimTracker &sim_;
    HelperStop &stop_;
};
