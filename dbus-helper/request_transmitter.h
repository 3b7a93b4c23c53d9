// SPDX-License-Identifier: GPL-2.0-or-later
// The handler of the D-Bus method sendMesg: a call that fits a request record is
// identified (its caller's uid), admitted while that uid holds fewer calls than it may,
// authorized, then served here (local commands) or put in the line to the MBIM helper.
// The handler never blocks the main loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>

#include "pending_call.h"
#include "quillon-helper-gdbus-generated.h"

// Commands served inside this daemon.
inline constexpr int32_t CID_PORT_STATE = 0x2001;
inline constexpr int32_t CID_HW_RESET = 0x2003;
inline constexpr int32_t CID_EDL_FLASH = 0x2004;

class Authorizer;
class Callers;
class EdlFlashSlot;
class FlashHistory;
class RelayLine;

// Made in main; lives as long as the loop runs. Main loop only.
class RequestTransmitter {
  public:
    RequestTransmitter(Callers &callers, Authorizer &authorizer, RelayLine &relay,
                       FlashHistory &history, EdlFlashSlot &edl_flash);
    RequestTransmitter(const RequestTransmitter &) = delete;
    RequestTransmitter &operator=(const RequestTransmitter &) = delete;
    ~RequestTransmitter();

    // "handle-send-mesg" (`data`: the transmitter): takes the invocation over (it is
    // answered exactly once, now or later) and returns TRUE.
    static gboolean request_transmitter(QuillonGdbusHelper *object,
                                        GDBusMethodInvocation *invocation, GVariant *msgd_int,
                                        gpointer data);

    // The daemon stops. Every call not answered yet gets the failure reply now, and so
    // does every call that still comes.
    void quil_requests_stop();

  private:
    void serve_edl_flash(PendingCall call);
    void serve_fastboot_flash(PendingCall call);
    void serve(PendingCall call);
    void admit(PendingCall call);

    Callers &callers_;
    Authorizer &authorizer_;
    RelayLine &relay_;
    FlashHistory &history_;
    EdlFlashSlot &edl_flash_;
    // Set once the daemon stops: calls that still come are answered with their failure.
    bool stopping_ = false;
};
