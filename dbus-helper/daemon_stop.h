// SPDX-License-Identifier: GPL-2.0-or-later
// The D-Bus helper's stop, made by main for its loop, its bus service and its requests.
#pragma once

#include <glib.h>

class HelperService;
class RequestTransmitter;

class DaemonStop {
  public:
    DaemonStop(GMainLoop *loop, HelperService &service, RequestTransmitter &requests)
        : loop_(loop), service_(service), requests_(requests) {}
    DaemonStop(const DaemonStop &) = delete;
    DaemonStop &operator=(const DaemonStop &) = delete;

    // Any thread (not inside a signal handler): stops the daemon from its main loop. A
    // flash under way runs to its end first (every call meanwhile gets the failure
    // reply). Then the bus name is given up, every call waiting or in flight gets the
    // failure reply, the answers are flushed to the bus, both queues are removed and the
    // loop ends. A second stop changes nothing.
    void stop();

  private:
    void stop_in_loop();
    void leave_the_bus();
    void finish_stop();

    GMainLoop *loop_;
    HelperService &service_;
    RequestTransmitter &requests_;
    bool stopping_ = false;  // main loop only
};
