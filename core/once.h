// SPDX-License-Identifier: GPL-2.0-or-later
// A callable that runs at most once and may own what cannot be copied (a request that
// must be answered): what a completion is handed.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace quil {

template <typename Signature>
class Once;

template <typename R, typename... Args>
class Once<R(Args...)> {
  public:
    Once() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Once>>>
    Once(F &&f)  // NOLINT(google-explicit-constructor): a lambda is handed as it is
        : callable_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
    Once(Once &&) noexcept = default;
    Once &operator=(Once &&) noexcept = default;
    Once(const Once &) = delete;
    Once &operator=(const Once &) = delete;

    explicit operator bool() const { return static_cast<bool>(callable_); }

    // Runs it and leaves this empty; what it captured goes when the call returns.
    R operator()(Args... args) {
        std::unique_ptr<Concept> callable = std::move(callable_);
        return callable->call(std::forward<Args>(args)...);
    }

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual R call(Args... args) = 0;
    };
    template <typename F>
    struct Model final : Concept {
        explicit Model(F fn) : f(std::move(fn)) {}
        R call(Args... args) override { return f(std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Concept> callable_;
};

}  // namespace quil
