// SPDX-License-Identifier: GPL-2.0-or-later
#include "mbim_link_states.h"

#include <utility>

#include "log_as.h"

void MbimLinkStates::start_timer(Timer purpose, unsigned ms) {
    timer_ = purpose;
    actions_.start_timer(ms);
}

void MbimLinkStates::cancel_timer() {
    if (timer_ == Timer::none)
        return;
    timer_ = Timer::none;
    actions_.cancel_timer();
}

void MbimLinkStates::announced(const std::string &name, bool valid) {
    if (state_ == MbimLinkState::ready) {
        if (removal_pending_ && valid) {
            // The module came back before the port of its earlier arrival was torn down:
            // open it again after the teardown.
            init_after_removal_ = name;
            QLOG_DEBUG("module removal pending, init again after it!");
            return;
        }
        QLOG_DEBUG("mbim device has been inited!");
        return;
    }
    if (!valid) {
        QLOG_ERR("Invalid mbimport name, don't init!");
        return;
    }
    port_name_ = name;
    attempts_ = 0;
    proxy_started_ = false;
    start_attempt(false);
}

void MbimLinkStates::start_attempt(bool reopening) {
    cancel_timer();
    ++generation_;
    state_ = MbimLinkState::opening;
    reopening_ = reopening;
    if (!actions_.make_device(port_name_, generation_))
        attempt_failed(generation_);
}

void MbimLinkStates::attempt_failed(unsigned generation) {
    if (generation != generation_ || state_ != MbimLinkState::opening)
        return;
    if (port_name_.empty()) {
        state_ = MbimLinkState::closed;
        return;
    }
    schedule_reopen();
}

void MbimLinkStates::device_made(unsigned generation) {
    if (generation != generation_ || state_ != MbimLinkState::opening) {
        // A later attempt or a teardown came meanwhile; never opened, so no close.
        actions_.drop_made_device();
        return;
    }
    const ProxyVerdict verdict = actions_.judge_proxy_holder(!proxy_started_);
    if (verdict == ProxyVerdict::open) {
        actions_.open_made_device(reopening_ ? kReopenTimeoutS : kOpenTimeoutS, generation);
        return;
    }
    // Nothing was sent to anyone: the device was only made, never opened.
    actions_.drop_made_device();
    if (verdict == ProxyVerdict::started) {
        proxy_started_ = true;
        // The proxy just started binds its name within milliseconds; once someone
        // listens there (or the wait is over) a new attempt judges whoever it is.
        proxy_polls_ = 0;
        start_timer(Timer::proxy_poll, kProxyPollMs);
        return;
    }
    attempt_failed(generation);
}

void MbimLinkStates::device_opened(unsigned generation, bool current_device) {
    if (!current_device || generation != generation_ || state_ != MbimLinkState::opening) {
        // Replaced by a later attempt or torn down while it was opening.
        QLOG_DEBUG_AS("device_open_ready", "device replaced while opening, dropped");
        return;
    }
    state_ = MbimLinkState::ready;
    ready_since_ = actions_.now_us();
    actions_.link_up();
    bool reopened = std::exchange(reopening_, false);
    actions_.settle_waiting();
    if (reopened) {
        QLOG_ERR_AS("device_open_ready", "mbim port open again after %u attempts!", attempts_);
        // Indications may have been lost meanwhile: the SIM state is learnt again.
        actions_.reopened();
    }
}

void MbimLinkStates::schedule_reopen() {
    unsigned delay = quil_mbim_reopen_delay_ms(attempts_);
    ++attempts_;
    QLOG_ERR("mbim port not open, attempt %u to open it again in %u ms!", attempts_, delay);
    state_ = MbimLinkState::waiting;
    start_timer(Timer::reopen, delay);
    // Nothing waits for a port that is not being opened.
    actions_.settle_waiting();
}

void MbimLinkStates::timer_fired() {
    const Timer purpose = std::exchange(timer_, Timer::none);
    if (purpose == Timer::reopen) {
        proxy_started_ = false;
        start_attempt(true);
    } else if (purpose == Timer::proxy_poll) {
        if (actions_.proxy_unheld() && ++proxy_polls_ < kProxyPolls) {
            start_timer(Timer::proxy_poll, kProxyPollMs);
            return;
        }
        start_attempt(reopening_);
    }
}

void MbimLinkStates::stop_attempts() {
    cancel_timer();
    ++generation_;
    reopening_ = false;
}

void MbimLinkStates::finish_removal() {
    actions_.module_gone();
    actions_.release();
    state_ = MbimLinkState::closed;
    removal_pending_ = false;
    std::string again;
    again.swap(init_after_removal_);
    if (!again.empty())
        actions_.announce_again(again);
}

void MbimLinkStates::link_lost(bool current_device, const std::string &why) {
    if (!current_device || state_ != MbimLinkState::ready)
        return;
    QLOG_ERR("mbim port lost: %s", why.c_str());
    if (removal_pending_) {
        // The module is going away: this ends the removal.
        finish_removal();
        return;
    }
    if (actions_.now_us() - ready_since_ >= kStableUs)
        attempts_ = 0;
    actions_.release();
    if (port_name_.empty()) {
        state_ = MbimLinkState::closed;
        return;
    }
    schedule_reopen();
}

void MbimLinkStates::removed() {
    port_name_.clear();
    init_after_removal_.clear();
    if (state_ == MbimLinkState::opening || state_ == MbimLinkState::waiting) {
        // Gone while its port was being opened: nothing left to ask.
        QLOG_DEBUG("module removed while its port is not open!");
        stop_attempts();
        actions_.module_gone();
        actions_.release();
        state_ = MbimLinkState::closed;
        return;
    }
    removal_pending_ = state_ == MbimLinkState::ready;
    if (!actions_.query_removal())
        removal_pending_ = false;
}

void MbimLinkStates::removal_not_ready() {
    // Not torn down: the port was not ready.
    removal_pending_ = false;
    init_after_removal_.clear();
}

void MbimLinkStates::removal_answered(bool current_device) {
    if (!current_device || !removal_pending_) {
        // An earlier removal already tore this port down, and the port that is open now
        // (if any) belongs to a later arrival of the module.
        QLOG_DEBUG_AS("quil_adapter_helperm_deinit_get_subscriber_ready_status_ready",
                      "removal answer of a port already torn down, ignored!");
        return;
    }
    finish_removal();
}
