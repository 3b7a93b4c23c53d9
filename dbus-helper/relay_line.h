// SPDX-License-Identifier: GPL-2.0-or-later
// The line of sendMesg calls that go to the MBIM helper. It is owned by the main loop:
// the callers' uids are served in turn, each uid's calls first in, first out, and the
// next call is put on queue 0 once the previous one has its answer or its time-out.
// Calls of a caller that left the bus are dropped unsent. Nothing here blocks the loop:
// answers are received on queue 1 by the thread "resp-recv", which hands them over.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helper_queue.h"
#include "loop_timer.h"
#include "modem_manager.h"
#include "rate_limit.h"
#include "relay_turns.h"

#include "pending_call.h"

// Forwarded, with a longer wait for its answer and ModemManager kept off the module.
inline constexpr int32_t CID_FASTBOOT_FLASH = 0x100a;

class Callers;

// Made in main; lives as long as the loop runs.
class RelayLine {
  public:
    // Calls of a caller that leaves the bus (told by `callers`) are dropped unsent.
    explicit RelayLine(Callers &callers);
    RelayLine(const RelayLine &) = delete;
    RelayLine &operator=(const RelayLine &) = delete;

    // Main loop only: queues the call (its caller's uid known) for the MBIM helper. It
    // is answered exactly once, with the MBIM helper's answer, the time-out's reply, or
    // the failure reply when it cannot be sent or the line is full (never for uid 0).
    void quil_relay_forward(PendingCall call);

    // Starts the thread that receives answers on queue 1 and hands them to this line.
    // 0, or -1 when it could not start.
    int quil_relay_receiver_start();

  private:
    // Calls waiting beyond this many are refused at once, unless they are root's: every
    // local user may call, and the line must not grow without bound.
    static constexpr std::size_t kMaxWaiting = 512;
    // The turn of calls whose uid the bus did not tell: no real user's.
    static constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

    // The call on queue 0, waiting for its answer.
    struct InFlight {
        PendingCall call;
        // A fastboot flash request keeps ModemManager off the module; released unless
        // the flash starts.
        std::optional<ModemInhibition> inhibition;
        bool mismatched = false;
        uint64_t number = 0;      // tells this call from later ones
        uid_t uid = kUnknownUid;  // whose turn it is
    };
    struct CallTraits {
        static RequestIds ids(const PendingCall &call) { return {call.serviceid(), call.cid()}; }
        static std::string_view sender(const PendingCall &call) { return call.sender(); }
    };

    void drop_expired_owed();
    void arm_owed_timer();
    void finish_in_flight(bool flash_started);
    void response_limit_passed();
    void send_in_flight();
    void forward_next();
    void drop_calls_of(std::string_view sender);
    static bool answer_payload(const HelperMessage &msg, std::string *text, int32_t *len);
    void take_answer(const HelperMessage &msg);
    // "resp-recv": receives every answer on queue 1 and hands it to the main loop.
    static gpointer receive_answers(gpointer data);

    // The calls waiting for the MBIM helper (relay_turns.h says who goes next), the one
    // in flight and the late answers still owed.
    RelayTurns<PendingCall, CallTraits> turns{kMaxWaiting};
    std::optional<InFlight> in_flight;
    OwedAnswers owed;
    quil::LoopTimer owed_timer;    // the first wait for a late answer ends
    quil::LoopTimer answer_limit;  // the call in flight's answer wait ends
    uint64_t forwarded = 0;        // calls taken in flight so far
    // The lines a caller can make the line write.
    quil::RateLimit refusal_lines;
    quil::RateLimit departure_lines;
};
