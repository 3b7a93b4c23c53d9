// SPDX-License-Identifier: GPL-2.0-or-later
#include "pending_call.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helper_queue.h"
#include "log.h"
#include "main_thread.h"

namespace {

// The calls not answered yet, and how many of them each uid has.
struct CallRegistry {
    // Raw pointers to the calls not answered yet; the move constructor swaps the old address for
    // the new one, so quil_fail_every_call always reaches the object that still owns the
    // invocation.
    std::unordered_set<PendingCall *> live;
    // An entry is erased when its count drops to zero, so a uid with no calls held has no entry.
    std::unordered_map<uid_t, std::size_t> held;
};

CallRegistry &registry() {
    // A function-local static is built on first use, so a call made during static initialisation
    // still finds the registry.
    static CallRegistry calls;
    return calls;
}

}  // namespace

void quil_adapter_helperd_send_resp_to_dbus(GDBusMethodInvocation *invocation, int32_t serviceid,
                                            int32_t cid, int32_t rtcode, int32_t len,
                                            const char *payload) {
    QLOG_DEBUG("Send resp to caller!");
    GVariant *msg_out = g_variant_new("((ii)iis)", serviceid, cid, rtcode, len, payload);
    // The "@" wraps the floating tuple inside the reply, and the return call consumes the
    // invocation's reference, so the invocation must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@((ii)iis))", msg_out));
}

PendingCall::PendingCall(GDBusMethodInvocation *invocation, GVariant *request)
    : invocation_(invocation), request_(g_variant_ref(request)) {
    const char *payload = "";
    // "&s" yields a pointer into the request's own data; the reference taken above keeps those
    // bytes alive until release().
    g_variant_get(request, "((ii)ii&s)", &serviceid_, &cid_, &rtcode_, &len_, &payload);
    payload_ = payload;
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    sender_ = sender != nullptr ? sender : "";
    GDBusMessage *message = g_dbus_method_invocation_get_message(invocation);
    interactive_ = (g_dbus_message_get_flags(message) &
                    G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION) != 0;
    registry().live.insert(this);
}

PendingCall::PendingCall(int32_t serviceid, int32_t cid, Answer answer)
    : invocation_(nullptr), answer_(std::move(answer)), serviceid_(serviceid), cid_(cid) {
    registry().live.insert(this);
}

PendingCall PendingCall::own_request(int32_t serviceid, int32_t cid, Answer answer) {
    PendingCall call(serviceid, cid, std::move(answer));
    // The uid is set here, so the daemon's own requests count toward root's calls held.
    call.set_uid(0);
    return call;
}

PendingCall::PendingCall(PendingCall &&other) noexcept
    : invocation_(std::exchange(other.invocation_, nullptr)),
      answer_(std::exchange(other.answer_, nullptr)),
      observer_(std::exchange(other.observer_, nullptr)),
      request_(std::exchange(other.request_, nullptr)),
      serviceid_(other.serviceid_),
      cid_(other.cid_),
      rtcode_(other.rtcode_),
      len_(other.len_),
      payload_(std::exchange(other.payload_, {})),
      sender_(std::move(other.sender_)),
      interactive_(other.interactive_),
      uid_(std::exchange(other.uid_, std::nullopt)) {
    // An answered source is no longer in the registry and its uid is already cleared, so there is
    // nothing to re-register.
    if (answered())
        return;
    CallRegistry &calls = registry();
    calls.live.erase(&other);
    calls.live.insert(this);
}

PendingCall::~PendingCall() {
    // An answered call returns early inside reply(), so only a call never answered sends the
    // failure reply here.
    fail();
}

GDBusConnection *PendingCall::connection() const {
    return invocation_ != nullptr ? g_dbus_method_invocation_get_connection(invocation_) : nullptr;
}

void PendingCall::set_uid(uid_t uid) {
    // Only the first uid counts; calling again, or after the answer, changes nothing.
    if (answered() || uid_)
        return;
    uid_ = uid;
    ++registry().held[uid];
}

void PendingCall::release() {
    CallRegistry &calls = registry();
    calls.live.erase(this);
    if (uid_) {
        auto it = calls.held.find(*uid_);
        if (it != calls.held.end() && --it->second == 0)
            calls.held.erase(it);
        uid_.reset();
    }
    // The view is cleared before the request is unreferenced, so it never points into freed bytes.
    payload_ = {};
    if (request_ != nullptr)
        g_variant_unref(std::exchange(request_, nullptr));
}

void PendingCall::reply(int32_t rtcode, int32_t len, std::string_view text) {
    if (answered())
        return;
    GDBusMethodInvocation *invocation = std::exchange(invocation_, nullptr);
    // Both are taken first so that answered() is already true when the observer or answer runs; a
    // reply made from inside them does nothing.
    Answer answer = std::exchange(answer_, nullptr);
    // Copied first: the text may be the payload, which goes with the request.
    std::string owned(text.substr(0, text.find('\0')));
    release();
    if (Answer observer = std::exchange(observer_, nullptr))
        observer(rtcode, owned);
    if (answer) {
        answer(rtcode, owned);
        return;
    }
    // The fixed replies count their terminating NUL in len; nothing may count more.
    if (len > 0 && static_cast<std::size_t>(len) > owned.size() + 1)
        len = static_cast<int32_t>(owned.size());
    quil_adapter_helperd_send_resp_to_dbus(invocation, serviceid_, cid_, rtcode, len,
                                           owned.c_str());
}

void PendingCall::fail() {
    // A payload too large for a request is never echoed.
    if (payload_.size() > static_cast<std::size_t>(HELPER_MAX_PAYLOAD)) {
        fail_without_payload();
        return;
    }
    // The stored len is passed on, and reply() clips it to the payload when it is too long.
    reply(1, len_, payload_);
}

void PendingCall::refuse_access(std::string_view message) {
    // An own request has no bus error to return, so its answer function gets the failure reply
    // instead.
    if (answer_) {
        fail();
        return;
    }
    GDBusMethodInvocation *invocation = std::exchange(invocation_, nullptr);
    if (invocation == nullptr)
        return;
    release();
    std::string text(message);
    if (Answer observer = std::exchange(observer_, nullptr))
        observer(1, text);
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", text.c_str());
}

std::size_t quil_calls_held_by(uid_t uid) {
    const auto &held = registry().held;
    auto it = held.find(uid);
    return it != held.end() ? it->second : 0;
}

void quil_fail_every_call() {
    QUIL_ASSERT_MAIN_LOOP();
    // Copied because each fail() erases its call from the set, which would invalidate iterators
    // into it.
    std::vector<PendingCall *> calls(registry().live.begin(), registry().live.end());
    for (PendingCall *call : calls)
        call->fail();
}
