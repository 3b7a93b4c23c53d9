// SPDX-License-Identifier: GPL-2.0-or-later
// Small RAII owners shared by both daemons.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace quil {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// A zero-filled heap block; empty when the memory could not be had. Blocks are
// released by their owner, never by whoever merely reads them.
template <typename T = char>
using HeapBlock = std::unique_ptr<T, FreeDeleter>;

template <typename T = char>
HeapBlock<T> alloc_zeroed(std::size_t bytes) {
    return HeapBlock<T>(static_cast<T *>(std::calloc(1, bytes)));
}

// A file descriptor closed when its owner goes away.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to a new owner (fdopendir, ...), which closes it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// True when a wait status says the command ran and exited with status 0.
inline bool exited_ok(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quil
