// SPDX-License-Identifier: GPL-2.0-or-later
#include "authorization.h"

#include <polkit/polkit.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "callers.h"
#include "command_names.h"
#include "log.h"
#include "loop_timer.h"
#include "main_thread.h"
#include "rate_limit.h"

namespace {

using quil::AuthClass;
using Clock = std::chrono::steady_clock;

// How long a plain "yes" is reused for the same caller and action.
constexpr auto REUSE_FOR = std::chrono::seconds(5);

// Why polkit gave no decision. Each is logged once, until polkit decides again.
enum class NoDecision { no_answer, absent, failed, no_authority };
constexpr std::size_t kNoDecisionKinds = 4;

// One sendMesg waiting for its decision.
struct Pending {
    Authorizer::State *state;
    PendingCall call;
    std::function<void(PendingCall)> allowed;
    AuthClass auth;
    GCancellable *cancellable = nullptr;
    quil::LoopTimer limit;
    bool timed_out = false;
    bool authenticating = false;  // the check that lets polkit ask the user
    bool caller_gone = false;     // the caller left the bus: nothing to decide any more

    Pending(Authorizer::State *s, PendingCall c, std::function<void(PendingCall)> a)
        : state(s),
          call(std::move(c)),
          allowed(std::move(a)),
          auth(quil::command_auth_class(call.cid())) {}
    ~Pending() {
        if (cancellable != nullptr)
            g_object_unref(cancellable);
    }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
};

std::size_t class_index(AuthClass auth) {
    return static_cast<std::size_t>(auth);
}

// Plain "yes" answers: (unique bus name, class) -> reusable until.
using ReuseCache = std::map<std::pair<std::string, AuthClass>, Clock::time_point>;

}  // namespace

// The authority, fetched on the first request (and again after a failed fetch);
// requests that come while it is being fetched wait here.
struct Authorizer::State {
    PolkitAuthority *authority = nullptr;
    bool fetching = false;
    std::string failure;
    std::vector<std::unique_ptr<Pending>> waiting;
    // Calls whose check polkit is answering (owned by that check's callback).
    std::vector<Pending *> checking;
    std::array<bool, kNoDecisionKinds> reported{};
    // The refusal lines, one limit per class and kind of refusal: every local user may
    // send calls polkit refuses.
    std::array<quil::RateLimit, quil::auth_classes.size()> refused_lines{};
    std::array<quil::RateLimit, quil::auth_classes.size()> unauthenticated_lines{};
    ReuseCache reuse;
};

namespace {

using State = Authorizer::State;

// A caller left the bus: its calls are not decided (polkit would fail on a name that is
// gone); they end unanswered by polkit, their failure replies going nowhere.
void forget_caller(State &state, std::string_view gone) {
    std::erase_if(state.waiting, [&](const auto &p) { return p->call.sender() == gone; });
    for (Pending *p : state.checking) {
        if (p->call.sender() == gone && !p->caller_gone) {
            p->caller_gone = true;
            g_cancellable_cancel(p->cancellable);
        }
    }
}

bool reusable(const Pending &p) {
    auto &entries = p.state->reuse;
    auto it = entries.find({p.call.sender(), p.auth});
    if (it == entries.end())
        return false;
    if (Clock::now() < it->second)
        return true;
    entries.erase(it);
    return false;
}

void remember(const Pending &p) {
    auto &entries = p.state->reuse;
    const auto now = Clock::now();
    std::erase_if(entries, [&](const auto &entry) { return entry.second <= now; });
    entries[{p.call.sender(), p.auth}] = now + REUSE_FOR;
}

// polkit's rules or actions changed: no earlier answer holds.
void on_authority_changed(PolkitAuthority *, gpointer data) {
    static_cast<State *>(data)->reuse.clear();
}

unsigned uid_of(const Pending &p) {
    return p.call.uid() ? static_cast<unsigned>(*p.call.uid()) : static_cast<unsigned>(-1);
}

void refuse(std::unique_ptr<Pending> p) {
    std::string action(quil::auth_action_id(p->auth));
    g_autofree char *message =
        g_strdup_printf("Not authorized for %s (command id 0x%04x)", action.c_str(),
                        static_cast<unsigned>(p->call.cid()));
    p->call.refuse_access(message);
}

void allow(std::unique_ptr<Pending> p) {
    std::function<void(PendingCall)> allowed = std::move(p->allowed);
    PendingCall call = std::move(p->call);
    p.reset();
    allowed(std::move(call));
}

// polkit decided: a failure reported before is over.
void decided(State &state) {
    auto &reported = state.reported;
    if (std::none_of(reported.begin(), reported.end(), [](bool r) { return r; }))
        return;
    reported.fill(false);
    QLOG_INFO("polkit decides again");
}

// No decision from polkit: only root goes on (polkit would always allow it), everyone
// else is refused, whatever the class. One line per kind of failure, not per call.
void undecided(std::unique_ptr<Pending> p, NoDecision kind, const char *why) {
    bool &reported = p->state->reported[static_cast<std::size_t>(kind)];
    if (!reported) {
        reported = true;
        QLOG_ERR("polkit cannot decide (%s): callers other than root are refused until it can",
                 why);
    }
    if (p->call.uid() == uid_t{0}) {
        allow(std::move(p));
        return;
    }
    refuse(std::move(p));
}

void check(std::unique_ptr<Pending> p, bool allow_interaction);

void on_limit_passed(Pending *raw) {
    if (raw->cancellable != nullptr) {
        // The check answers (cancelled) and decides there.
        raw->timed_out = true;
        g_cancellable_cancel(raw->cancellable);
        return;
    }
    // Still waiting for the authority.
    auto &waiting = raw->state->waiting;
    auto it = std::find_if(waiting.begin(), waiting.end(),
                           [raw](const auto &p) { return p.get() == raw; });
    if (it == waiting.end())
        return;
    std::unique_ptr<Pending> p = std::move(*it);
    waiting.erase(it);
    undecided(std::move(p), NoDecision::no_answer, "its authority not fetched in time");
}

void start_limit(Pending &p, std::chrono::seconds limit) {
    p.limit.start(std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                  [raw = &p] { on_limit_passed(raw); });
}

void on_checked(GObject *source, GAsyncResult *res, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending *>(data));
    std::erase(p->state->checking, p.get());
    g_autoptr(GError) error = nullptr;
    g_autoptr(PolkitAuthorizationResult) result =
        polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), res, &error);
    g_clear_object(&p->cancellable);
    if (p->caller_gone)
        return;
    if (result == nullptr) {
        g_autofree char *owner = polkit_authority_get_owner(POLKIT_AUTHORITY(source));
        if (p->timed_out && p->authenticating) {
            std::string action(quil::auth_action_id(p->auth));
            QLOG_LIMITED(p->state->unauthenticated_lines[class_index(p->auth)], QLOG_ERR,
                         "refused cid: 0x%04x of uid %u (%s): no authentication within %lld s",
                         static_cast<unsigned>(p->call.cid()), uid_of(*p), action.c_str(),
                         static_cast<long long>(kAuthenticationLimit.count()));
            refuse(std::move(p));
        } else if (p->timed_out) {
            undecided(std::move(p), NoDecision::no_answer, "no answer in time");
        } else if (owner == nullptr) {
            undecided(std::move(p), NoDecision::absent, "polkit is not on the bus");
        } else {
            g_autofree char *why = g_strdup_printf("check failed: %s", error->message);
            undecided(std::move(p), NoDecision::failed, why);
        }
        return;
    }
    decided(*p->state);
    if (polkit_authorization_result_get_is_authorized(result)) {
        // A check that did not allow interaction cannot have involved authentication.
        if (!p->authenticating)
            remember(*p);
        allow(std::move(p));
        return;
    }
    bool challenge = polkit_authorization_result_get_is_challenge(result);
    if (challenge && p->call.interactive() && !p->authenticating) {
        // polkit answers; now it may take the time a user needs to authenticate.
        p->authenticating = true;
        start_limit(*p, kAuthenticationLimit);
        check(std::move(p), true);
        return;
    }
    std::string action(quil::auth_action_id(p->auth));
    QLOG_LIMITED(p->state->refused_lines[class_index(p->auth)], QLOG_ERR,
                 "refused cid: 0x%04x of uid %u (%s): %s", static_cast<unsigned>(p->call.cid()),
                 uid_of(*p), action.c_str(),
                 challenge ? "not authorized (authentication required)" : "not authorized");
    refuse(std::move(p));
}

void check(std::unique_ptr<Pending> p, bool allow_interaction) {
    PolkitAuthority *authority = p->state->authority;
    g_autoptr(PolkitSubject) subject = polkit_system_bus_name_new(p->call.sender().c_str());
    auto flags = allow_interaction ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                                   : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE;
    p->cancellable = g_cancellable_new();
    Pending *raw = p.release();
    raw->state->checking.push_back(raw);
    std::string action(quil::auth_action_id(raw->auth));
    // No look at the authority's owner first: an activatable polkit is started by the
    // call; an absent one fails it at once.
    polkit_authority_check_authorization(authority, subject, action.c_str(), nullptr, flags,
                                         raw->cancellable, on_checked, raw);
}

void on_authority(GObject *, GAsyncResult *res, gpointer data) {
    State &state = *static_cast<State *>(data);
    g_autoptr(GError) error = nullptr;
    state.authority = polkit_authority_get_finish(res, &error);
    state.fetching = false;
    if (state.authority != nullptr)
        g_signal_connect(state.authority, "changed", G_CALLBACK(on_authority_changed), &state);
    else
        state.failure = error != nullptr ? error->message : "no authority";
    std::vector<std::unique_ptr<Pending>> waiting = std::move(state.waiting);
    state.waiting.clear();
    for (auto &p : waiting) {
        if (state.authority != nullptr) {
            check(std::move(p), false);
            continue;
        }
        g_autofree char *why = g_strdup_printf("no authority: %s", state.failure.c_str());
        undecided(std::move(p), NoDecision::no_authority, why);
    }
}

}  // namespace

Authorizer::Authorizer(Callers &callers) : state_(std::make_unique<State>()) {
    // A caller that left the bus: its calls are not decided, and its answers are never
    // reused (unique names are not given out twice, but the entries would stay).
    callers.on_departure([state = state_.get()](std::string_view gone) {
        forget_caller(*state, gone);
        std::erase_if(state->reuse, [&](const auto &entry) { return entry.first.first == gone; });
    });
}

Authorizer::~Authorizer() = default;

void Authorizer::quil_authorize_request(PendingCall call,
                                        std::function<void(PendingCall)> allowed) {
    QUIL_ASSERT_MAIN_LOOP();
    auto p = std::make_unique<Pending>(state_.get(), std::move(call), std::move(allowed));
    if (p->call.uid() == uid_t{0} || reusable(*p)) {
        allow(std::move(p));
        return;
    }
    start_limit(*p, kAuthorizationLimit);
    State &state = *state_;
    if (state.authority != nullptr) {
        check(std::move(p), false);
        return;
    }
    state.waiting.push_back(std::move(p));
    if (!state.fetching) {
        state.fetching = true;
        polkit_authority_get_async(nullptr, on_authority, &state);
    }
}
