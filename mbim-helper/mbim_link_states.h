// SPDX-License-Identifier: GPL-2.0-or-later
// The decisions of the MBIM port's link, apart from libmbim, sysfs and the main loop:
// closed (no module announced, or it went away), opening (an attempt in flight, or the
// wait for a proxy just started to listen), ready, and waiting (lost while the module is
// present, until the next attempt after quil_mbim_reopen_delay_ms). A removal of a ready
// port asks the module once more and is torn down by the answer (or by the link's loss);
// an announcement meanwhile opens the port again after the teardown. What it does it
// asks of its MbimLinkActions.
#pragma once

#include <cstdint>
#include <string>

// The pause before reopening attempt n (0 for the first after the link was lost):
// 500 ms doubling to a cap of 4 s, so that a port that comes back is open again within
// 5 s.
constexpr unsigned quil_mbim_reopen_delay_ms(unsigned attempt) {
    constexpr unsigned first = 500;
    constexpr unsigned cap = 4000;
    unsigned delay = first;
    for (unsigned n = 0; n < attempt && delay < cap; ++n)
        delay *= 2;
    return delay < cap ? delay : cap;
}

enum class MbimLinkState { closed, opening, ready, waiting };

// Who listens on the proxy's name right before an open: root's proxy (the port is
// opened), nobody (root's proxy was started now, and is waited for) or anyone else, or
// nobody even after the proxy was started (the port stays closed).
enum class ProxyVerdict { open, started, refused };

class MbimLinkActions {
  public:
    virtual ~MbimLinkActions() = default;
    // Monotonic time, in microseconds.
    virtual std::int64_t now_us() const = 0;
    // The link's one timer (a reopening's delay, or a step of the wait for the proxy):
    // timer_fired() when it runs out.
    virtual void start_timer(unsigned ms) = 0;
    virtual void cancel_timer() = 0;
    // Finds the port's device node and makes its device: device_made() or
    // attempt_failed() with `generation` later, or false at once (logged) when there is
    // no node.
    virtual bool make_device(const std::string &port_name, unsigned generation) = 0;
    // Who holds the proxy's name (logged when refused); `may_start` lets it start root's
    // proxy when nobody does.
    virtual ProxyVerdict judge_proxy_holder(bool may_start) = 0;
    // True while nobody listens on the proxy's name.
    virtual bool proxy_unheld() = 0;
    // The device just made: dropped unopened, or opened (replacing the one before) with
    // the time-out in seconds; device_opened() or attempt_failed() follows.
    virtual void drop_made_device() = 0;
    virtual void open_made_device(unsigned timeout_s, unsigned generation) = 0;
    // The device opened: ready, its indications and its loss connected.
    virtual void link_up() = 0;
    // Answers the commands on the device as failed and releases it.
    virtual void release() = 0;
    // The commands that wait for the port go out, or fail, now.
    virtual void settle_waiting() = 0;
    // Sends the subscriber ready query of a removal: removal_answered() or
    // removal_not_ready() follows; false when it could not be built.
    virtual bool query_removal() = 0;
    // What the rest of the helper hears.
    virtual void reopened() = 0;
    virtual void module_gone() = 0;
    // A cid 1 that came while a removal was pending, handled now.
    virtual void announce_again(const std::string &port_name) = 0;
};

class MbimLinkStates {
  public:
    // An attempt's time-out: the first open, and a reopening (which must not hold the
    // port closed for long when the module stays silent).
    static constexpr unsigned kOpenTimeoutS = 30;
    static constexpr unsigned kReopenTimeoutS = 5;
    // The wait for a proxy just started to listen: 50 ms steps, 2 s in all.
    static constexpr unsigned kProxyPollMs = 50;
    static constexpr unsigned kProxyPolls = 40;
    // A link that stayed up this long starts its reopening backoff from the beginning.
    static constexpr std::int64_t kStableUs = 10 * 1000 * 1000;

    explicit MbimLinkStates(MbimLinkActions &actions) : actions_(actions) {}
    MbimLinkStates(const MbimLinkStates &) = delete;
    MbimLinkStates &operator=(const MbimLinkStates &) = delete;

    // Control cid 1 with the port's name prefix, and whether that name is valid.
    void announced(const std::string &name, bool valid);
    // Control cid 2.
    void removed();
    void removal_answered(bool current_device);
    void removal_not_ready();

    // The attempt `generation`: its device made, opened, or failed.
    void device_made(unsigned generation);
    void device_opened(unsigned generation, bool current_device);
    void attempt_failed(unsigned generation);
    // The ready port's device was lost (`current_device`: the one open now).
    void link_lost(bool current_device, const std::string &why);
    void timer_fired();

    MbimLinkState state() const { return state_; }
    bool reopening() const { return reopening_; }
    unsigned attempts() const { return attempts_; }
    unsigned generation() const { return generation_; }
    bool removal_pending() const { return removal_pending_; }
    bool proxy_waiting() const { return timer_ == Timer::proxy_poll; }

  private:
    enum class Timer { none, reopen, proxy_poll };

    void start_attempt(bool reopening);
    void schedule_reopen();
    void stop_attempts();
    void finish_removal();
    void start_timer(Timer purpose, unsigned ms);
    void cancel_timer();

    MbimLinkActions &actions_;
    MbimLinkState state_ = MbimLinkState::closed;
    // The prefix of the announced module's port; empty while none is announced.
    std::string port_name_;
    // Results of attempts other than the latest are dropped.
    unsigned generation_ = 0;
    // The latest attempt reopens a lost link (rather than following an announcement).
    bool reopening_ = false;
    unsigned attempts_ = 0;
    Timer timer_ = Timer::none;
    std::int64_t ready_since_ = 0;
    // A removal query is pending, and the port name of a cid 1 that came meanwhile.
    bool removal_pending_ = false;
    std::string init_after_removal_;
    // This round of attempts (an announcement's, or a reopening's) started root's proxy
    // already, and how often its name was asked since.
    bool proxy_started_ = false;
    unsigned proxy_polls_ = 0;
};
