// SPDX-License-Identifier: GPL-2.0-or-later
// Who may do what: every sendMesg is authorized with polkit before anything is done,
// by the class of its command id (core/command_names.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pending_call.h"

// How long polkit may take to decide, fetching its authority included. Past it, or
// when polkit is not there or fails, nobody but root is allowed. Below quilctl's
// default time-out, so that a client sees the refusal.
inline constexpr std::chrono::seconds kAuthorizationLimit{8};
// How long a caller that allowed interaction may take to authenticate, once polkit has
// said that it must.
inline constexpr std::chrono::seconds kAuthenticationLimit{30};

class Callers;

// Made in main; lives as long as the loop runs. Main loop only.
class Authorizer {
  public:
    // The calls of a caller that leaves the bus (told by `callers`) are not decided.
    explicit Authorizer(Callers &callers);
    Authorizer(const Authorizer &) = delete;
    Authorizer &operator=(const Authorizer &) = delete;
    ~Authorizer();

    // Decides whether the caller of `call` (its uid known) may run its cid. When it may,
    // `allowed` gets the call, later, from the main loop (or before this returns); when
    // it may not, the call is answered with org.freedesktop.DBus.Error.AccessDenied (a
    // message naming the action). uid 0 is allowed without asking polkit, which always
    // authorizes it.
    void quil_authorize_request(PendingCall call, std::function<void(PendingCall)> allowed);

    // The authority, the calls waiting for it or for polkit's answer, the answers kept
    // for reuse (authorization.cpp).
    struct State;

  private:
    std::unique_ptr<State> state_;
};
