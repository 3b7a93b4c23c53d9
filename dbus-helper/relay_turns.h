// SPDX-License-Identifier: GPL-2.0-or-later
// Who goes next in the line to the MBIM helper, apart from any queue, bus or timer, so
// that the rules can be tested on their own. Root's calls (the daemon's own requests
// among them) come first, first come first served: polkit and the bounds let every local
// user call, and the administrator must not wait behind them. The other uids take turns,
// each uid's calls first come first served, so that no local user can keep another
// waiting behind a flood. A call whose ids a late answer may still come for waits until
// that answer came or its wait ended (the answer would be taken for the call's).
//
// `Call` is any move-only type; `ids(call)` gives its RequestIds, `sender(call)` its
// caller's bus name.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

struct RequestIds {
    int32_t serviceid;
    int32_t cid;
    bool operator==(const RequestIds &) const = default;
};

// The late answers still owed to requests that timed out after the MBIM helper took
// them, each waited for until a deadline.
class OwedAnswers {
  public:
    using Clock = std::chrono::steady_clock;

    void add(RequestIds ids, Clock::time_point until) { owed_.push_back({ids, until}); }
    // Drops the waits that ended by `now`; returns their ids.
    std::vector<RequestIds> expire(Clock::time_point now) {
        std::vector<RequestIds> gone;
        std::erase_if(owed_, [&](const Owed &o) {
            if (now < o.until)
                return false;
            gone.push_back(o.ids);
            return true;
        });
        return gone;
    }
    bool owed(RequestIds ids) const {
        return std::any_of(owed_.begin(), owed_.end(),
                           [ids](const Owed &o) { return o.ids == ids; });
    }
    // The late answer came: true when one was owed to these ids (it is no longer).
    bool take(RequestIds ids) {
        auto it =
            std::find_if(owed_.begin(), owed_.end(), [ids](const Owed &o) { return o.ids == ids; });
        if (it == owed_.end())
            return false;
        owed_.erase(it);
        return true;
    }
    // When the first wait ends; nullopt when none is left.
    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> first;
        for (const Owed &o : owed_)
            first = first ? std::min(*first, o.until) : o.until;
        return first;
    }

  private:
    struct Owed {
        RequestIds ids;
        Clock::time_point until;
    };
    std::vector<Owed> owed_;
};

template <typename Call, typename Traits>
class RelayTurns {
  public:
    // Calls waiting beyond this many are refused, unless they are root's.
    explicit RelayTurns(std::size_t max_waiting) : max_waiting_(max_waiting) {}

    // Queues a call of `uid`. False (the call left with the caller) when the line is full
    // and the call is not root's. `in_flight_uid`: whose call is in flight, if any: that
    // uid gets its turn back when its call ends (finished()), not now.
    bool admit(uid_t uid, Call call, std::optional<uid_t> in_flight_uid) {
        if (uid != 0 && waiting_ >= max_waiting_)
            return false;
        ++waiting_;
        if (uid == 0) {
            root_.push_back(std::move(call));
            return true;
        }
        waiting_by_uid_[uid].push_back(std::move(call));
        if (in_flight_uid != uid)
            queue_turn(uid);
        return true;
    }

    // The next call to put in flight and its uid: root's first call unless its ids are
    // owed a late answer; otherwise the first call of the first uid in turn whose first
    // call is not held back so. That uid leaves the turns until finished() is called for
    // it, so that a uid that comes meanwhile is served before its next call.
    std::optional<std::pair<uid_t, Call>> take_next(const OwedAnswers &owed) {
        if (!root_.empty() && !owed.owed(Traits::ids(root_.front()))) {
            Call call = std::move(root_.front());
            root_.pop_front();
            --waiting_;
            return std::pair<uid_t, Call>{0, std::move(call)};
        }
        for (std::size_t i = 0; i < turns_.size(); ++i) {
            uid_t uid = turns_[i];
            auto found = waiting_by_uid_.find(uid);
            if (found == waiting_by_uid_.end() || found->second.empty()) {
                // Not reached: a uid is in turn only while it has calls waiting.
                turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(i--));
                continue;
            }
            if (owed.owed(Traits::ids(found->second.front())))
                continue;
            Call call = std::move(found->second.front());
            found->second.pop_front();
            --waiting_;
            turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(i));
            if (found->second.empty())
                waiting_by_uid_.erase(found);
            return std::pair<uid_t, Call>{uid, std::move(call)};
        }
        return std::nullopt;
    }

    // The call of `uid` in flight has ended: the uid takes its place at the end of the
    // turns when it has calls waiting.
    void finished(uid_t uid) { queue_turn(uid); }

    // Drops every waiting call of a caller that left the bus; returns how many.
    std::size_t drop_sender(std::string_view sender) {
        std::size_t dropped = 0;
        // Calls move but are not assigned: the kept ones move into new deques.
        auto keep_others = [sender, &dropped](std::deque<Call> &calls) {
            std::deque<Call> kept;
            for (auto &call : calls) {
                if (Traits::sender(call) == sender)
                    ++dropped;
                else
                    kept.push_back(std::move(call));
            }
            calls.swap(kept);
        };
        keep_others(root_);
        for (auto it = waiting_by_uid_.begin(); it != waiting_by_uid_.end();) {
            keep_others(it->second);
            if (it->second.empty()) {
                std::erase(turns_, it->first);
                it = waiting_by_uid_.erase(it);
            } else {
                ++it;
            }
        }
        waiting_ -= dropped;
        return dropped;
    }

    std::size_t waiting() const { return waiting_; }

  private:
    // A uid with calls waiting takes its place at the end of the turns (once).
    void queue_turn(uid_t uid) {
        auto found = waiting_by_uid_.find(uid);
        if (found == waiting_by_uid_.end() || found->second.empty())
            return;
        if (std::find(turns_.begin(), turns_.end(), uid) == turns_.end())
            turns_.push_back(uid);
    }

    std::size_t max_waiting_;
    std::deque<Call> root_;
    std::map<uid_t, std::deque<Call>> waiting_by_uid_;
    std::deque<uid_t> turns_;  // uids with waiting calls, the next one to serve first
    std::size_t waiting_ = 0;  // root's included
};
