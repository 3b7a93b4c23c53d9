// SPDX-License-Identifier: GPL-2.0-or-later
#include "proxy_holder.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "heap_block.h"

namespace quil {

namespace {

ProxyHolder unknown(int error) {
    return {ProxyHolder::Kind::unknown, 0, error};
}

}  // namespace

ProxyHolder mbim_proxy_holder(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: a NUL, then the name's bytes, no terminator.
    if (name.empty() || name.size() > sizeof(address.sun_path) - 1)
        return unknown(ENAMETOOLONG);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe)
        return unknown(errno);
    // A unix stream connect never waits for the listener: it is made at once, refused,
    // or EAGAIN when the listener's line of connections is full.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), length) == -1) {
        if (errno == ECONNREFUSED || errno == ENOENT)
            return {};
        return unknown(errno);
    }
    // The credentials the listener had when it called listen(); an unprivileged process
    // cannot make them root's.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == -1)
        return unknown(errno);
    if (size != sizeof(peer))
        return unknown(EPROTO);
    return {ProxyHolder::Kind::peer, peer.uid, 0};
}

bool start_mbim_proxy(GError **error, const char *path) {
    char *argv[] = {const_cast<char *>(path), nullptr};
    return g_spawn_async(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
        nullptr, nullptr, error);
}

bool HolderReports::due(const ProxyHolder &holder, int64_t now_us) {
    if (last_ && *last_ == holder && now_us - logged_at_ < kIntervalUs)
        return false;
    last_ = holder;
    logged_at_ = now_us;
    return true;
}

}  // namespace quil
