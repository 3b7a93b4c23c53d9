// SPDX-License-Identifier: GPL-2.0-or-later
// Control messages on queue 0: the thread "control_recv" takes them off the queue and
// hands each to the main loop, where it is acted on; and the daemon's stop.
#pragma once

#include <glib.h>

#include <atomic>

#include "helper_queue.h"

class AtPort;
class MbimLink;
class SimTracker;

// The daemon's stop: a stop signal or control message 0x0003. A fastboot flash under
// way runs to its end first and sends its final status; until the daemon ends, every
// request gets the default answer.
class HelperStop {
  public:
    HelperStop() = default;
    HelperStop(const HelperStop &) = delete;
    HelperStop &operator=(const HelperStop &) = delete;

    // Main: runs the main loop until the stop has begun and no flash runs any more.
    void run_main_loop();
    // Any thread. Nothing happens before the main loop runs.
    void stop();
    // True once the stop has begun.
    bool stopping() const { return stopping_.load(); }

  private:
    void stop_in_loop();

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
};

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
