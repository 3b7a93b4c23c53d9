// SPDX-License-Identifier: GPL-2.0-or-later
#include "control_receiver.h"

#include <glib.h>

#include <memory>

#include "at_port.h"
#include "helper_stop.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "mbim_connection.h"
#include "mbim_indications.h"

gpointer ControlReceiver::quil_helper_control_receiver(gpointer data) {
    auto *self = static_cast<ControlReceiver *>(data);
    auto buffer = std::make_unique<HelperMessage>();
    QLOG_DEBUG("ready to get control message!");
    for (;;) {
        int ret = quil_adapter_helperm_get_control_msg_from_helperd(buffer.get());
        if (ret == 0) {
            QLOG_DEBUG("Get control message!");
        } else if (ret == -1) {
            // The queue is gone until a D-Bus helper creates it again.
            quil_adapter_missing_queue_pause();
        }
        if (ret != 0 || helper_message_header(*buffer).cid == CONTROL_NONE)
            continue;
        // Only taken here: what it says is done in the main loop, as for a request.
        quil::run_in_main_loop([self, msg = std::make_unique<HelperMessage>(*buffer)] {
            self->quil_helper_control_dispatch(*msg);
        });
    }
    return nullptr;
}

void ControlReceiver::quil_helper_control_dispatch(const HelperMessage &msg) {
    QUIL_ASSERT_MAIN_LOOP();
    HelperRequest header = helper_message_header(msg);
    switch (header.cid) {
        case CONTROL_NONE:
            break;
        case CONTROL_MBIM_PORT_INIT:
            // A new arrival: its AT port is looked for again by the next command.
            at_port_.module_announced();
            link_.port_init(helper_message_payload(msg));
            break;
        case CONTROL_MBIM_PORT_REMOVED:
            at_port_.module_removed();
            link_.port_remove();
            break;
        case CONTROL_SUBSCRIBER_READY_QUERY:
            sim_.ask_sim_state();
            break;
        case CONTROL_HOME_PROVIDER_QUERY:
            sim_.ask_home_provider();
            break;
        case CONTROL_REGISTER_STATE_QUERY:
            sim_.ask_register_state();
            break;
        case CONTROL_HELPERM_STOP:
            stop_.stop();
            break;
        default:
            QLOG_ERR("Invalid control cid! refuse to execute!");
            break;
    }
}

int ControlReceiver::quil_helperm_control_receiver_init() {
    // Queues that are there already were made by a D-Bus helper that runs (or ran)
    // beside us; one that starts later announces the module on its own.
    bool peer_queues = quil_adapter_get_helper_seq_id(HELPER_QUEUE_TO_HELPERD) != -1;
    if (quil_adapter_helper_queue_init() != 0) {
        QLOG_ERR("message_queue_init failed! can't init message seq!");
        return -1;
    }
    GThread *thread = g_thread_try_new("control_recv", quil_helper_control_receiver, this, nullptr);
    if (thread == nullptr) {
        QLOG_ERR("thread init failed!");
        return -1;
    }
    g_thread_unref(thread);
    if (peer_queues) {
        // This process knows nothing of the module yet: the port is opened once the
        // D-Bus helper, which follows the module's presence, announces it.
        QLOG_DEBUG("ask for the module to be announced again!");
        quil_adapter_helperm_send_control_message_to_helperd(CONTROL_MODULE_ANNOUNCE_REQUEST, 0,
                                                             "");
    }
    return 0;
}
