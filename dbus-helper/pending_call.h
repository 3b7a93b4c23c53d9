// SPDX-License-Identifier: GPL-2.0-or-later
// One sendMesg from its arrival to its answer.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Answers the invocation with "(@((ii)iis))" built from the five values. The payload
// must be valid UTF-8; len is sent as it is given.
void quil_adapter_helperd_send_resp_to_dbus(GDBusMethodInvocation *invocation, int32_t serviceid,
                                            int32_t cid, int32_t rtcode, int32_t len,
                                            const char *payload);

// A sendMesg call with the request as the client sent it. It answers exactly once:
// the first reply(), fail() or refuse_access() answers the caller, later ones do
// nothing, and a call destroyed without an answer sends the failure reply (the request
// echoed with rtcode 1). It owns the reference to the invocation that the answer
// consumes, and reads the payload where the invocation holds it: a waiting call keeps
// no copy of the caller's bytes.
//
// Main loop only: every call not yet answered is known, so that a daemon that stops
// answers them all first (quil_fail_every_call).
//
// The daemon's own requests (the firmware version asked after a flash) take the same
// road as a call of root's without a payload: their answer goes to a function instead
// of the bus.
class PendingCall {
  public:
    // What an own request gets: its rtcode and the answer text.
    using Answer = std::function<void(int32_t rtcode, std::string_view text)>;

    // Takes over the reference to `invocation`; `request` is its "((ii)iis)" argument.
    PendingCall(GDBusMethodInvocation *invocation, GVariant *request);
    // An own request of the daemon, root's, with an empty payload.
    static PendingCall own_request(int32_t serviceid, int32_t cid, Answer answer);
    PendingCall(PendingCall &&other) noexcept;
    PendingCall(const PendingCall &) = delete;
    PendingCall &operator=(const PendingCall &) = delete;
    PendingCall &operator=(PendingCall &&) = delete;
    ~PendingCall();

    int32_t serviceid() const { return serviceid_; }
    int32_t cid() const { return cid_; }
    int32_t rtcode() const { return rtcode_; }
    int32_t len() const { return len_; }
    // The payload text as the client sent it; empty once answered.
    std::string_view payload() const { return payload_; }
    // The len bytes of the payload that a forwarded request carries (len checked
    // against the payload's length first: see quil_request_len_valid).
    std::string_view forwarded_payload() const {
        return payload_.substr(0, static_cast<std::size_t>(len_ > 0 ? len_ : 0));
    }
    // The caller's unique bus name ("" when the bus gave none).
    const std::string &sender() const { return sender_; }
    // Whether the caller let polkit ask for authentication.
    bool interactive() const { return interactive_; }
    GDBusConnection *connection() const;

    // The caller's uid, once the bus has told it; a call with a uid counts for
    // quil_calls_held_by until it is answered.
    std::optional<uid_t> uid() const { return uid_; }
    void set_uid(uid_t uid);

    // Answers the caller. A len past the text and its terminating NUL is cut to the
    // text's length: a client that copies len bytes never reads past the string.
    void reply(int32_t rtcode, int32_t len, std::string_view text);
    // The request echoed with rtcode 1.
    void fail();
    // rtcode 1, len 0 and no payload: for a request too large to echo.
    void fail_without_payload() { reply(1, 0, ""); }
    // org.freedesktop.DBus.Error.AccessDenied with `message`.
    void refuse_access(std::string_view message);
    bool answered() const { return invocation_ == nullptr && !answer_; }

    // `observer` sees the answer this call gets, whichever it is (the MBIM helper's, a
    // time-out's, a refusal, the failure reply), once, as it goes out.
    void observe_answer(Answer observer) { observer_ = std::move(observer); }

  private:
    PendingCall(int32_t serviceid, int32_t cid, Answer answer);
    // Ends the call's part in the count of calls held (answered or moved from).
    void release();

    GDBusMethodInvocation *invocation_;
    Answer answer_;                // an own request's; empty for a caller's
    Answer observer_;              // sees the answer too
    GVariant *request_ = nullptr;  // holds the bytes payload_ points into
    int32_t serviceid_ = 0;
    int32_t cid_ = 0;
    int32_t rtcode_ = 0;
    int32_t len_ = 0;
    std::string_view payload_;
    std::string sender_;
    bool interactive_ = false;
    std::optional<uid_t> uid_;
};

// Calls of `uid` not answered yet (those whose uid is known).
std::size_t quil_calls_held_by(uid_t uid);

// Answers every call not answered yet with the failure reply: the daemon is stopping.
void quil_fail_every_call();
