// SPDX-License-Identifier: GPL-2.0-or-later
// Who holds an abstract unix socket name, asked of listeners this test makes under
// names of its own; and when a refusal is logged.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "heap_block.h"
#include "proxy_holder.h"

namespace {

using quil::ProxyHolder;
using quil::UniqueFd;
using Kind = ProxyHolder::Kind;

std::string test_name(const char *what) {
    return "quil-proxy-holder-test-" + std::to_string(::getpid()) + "-" + what;
}

// A stream socket bound to the abstract `name`; listening with `backlog` unless it is
// negative.
UniqueFd bound(const std::string &name, int backlog) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length), 0)
        << std::strerror(errno);
    if (backlog >= 0) {
        EXPECT_EQ(::listen(fd.get(), backlog), 0);
    }
    return fd;
}

TEST(ProxyHolder, NobodyOnTheName) {
    EXPECT_EQ(quil::mbim_proxy_holder(test_name("none")), ProxyHolder{});
    EXPECT_TRUE(quil::mbim_proxy_holder(test_name("none")).trusted());
}

TEST(ProxyHolder, ListenerIsNamedByItsUid) {
    UniqueFd listener = bound(test_name("listening"), 8);
    ProxyHolder holder = quil::mbim_proxy_holder(test_name("listening"));
    EXPECT_EQ(holder, (ProxyHolder{Kind::peer, ::getuid(), 0}));
    EXPECT_EQ(holder.trusted(), ::getuid() == 0);
    // The probe's connection is closed already: the listener reads its end at once.
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    char byte = 0;
    EXPECT_EQ(::read(accepted.get(), &byte, 1), 0);
}

TEST(ProxyHolder, BoundWithoutListeningLooksLikeNobody) {
    UniqueFd socket = bound(test_name("bound"), -1);
    EXPECT_EQ(quil::mbim_proxy_holder(test_name("bound")), ProxyHolder{});
}

TEST(ProxyHolder, FullLineOfConnectionsIsUnknown) {
    // Backlog 0 takes one connection that nobody accepts; the next cannot be made.
    UniqueFd listener = bound(test_name("full"), 0);
    EXPECT_EQ(quil::mbim_proxy_holder(test_name("full")).kind, Kind::peer);
    ProxyHolder holder = quil::mbim_proxy_holder(test_name("full"));
    EXPECT_EQ(holder, (ProxyHolder{Kind::unknown, 0, EAGAIN}));
    EXPECT_FALSE(holder.trusted());
}

TEST(ProxyHolder, OnlyRootOrNobodyIsTrusted) {
    EXPECT_TRUE((ProxyHolder{Kind::peer, 0, 0}).trusted());
    EXPECT_FALSE((ProxyHolder{Kind::peer, 65534, 0}).trusted());
    EXPECT_FALSE((ProxyHolder{Kind::unknown, 0, EAGAIN}).trusted());
}

TEST(HolderReports, OncePerHolderAndMinute) {
    constexpr int64_t s = 1000000;
    const ProxyHolder nobody{Kind::peer, 65534, 0};
    const ProxyHolder user{Kind::peer, 4242, 0};
    const ProxyHolder full{Kind::unknown, 0, EAGAIN};
    struct Step {
        ProxyHolder holder;
        int64_t at;
        bool logged;
    };
    const std::vector<Step> steps = {
        {nobody, 0, true},        {nobody, 4 * s, false},  {nobody, 59 * s, false},
        {nobody, 60 * s, true},   {user, 61 * s, true},    {nobody, 62 * s, true},
        {full, 63 * s, true},     {full, 64 * s, false},   {nobody, 65 * s, true},
        {nobody, 124 * s, false}, {nobody, 125 * s, true},
    };
    quil::HolderReports reports;
    for (const Step &step : steps)
        EXPECT_EQ(reports.due(step.holder, step.at), step.logged) << "at " << step.at / s << " s";
    // Once the port opened, the same holder is news again.
    reports.forget();
    EXPECT_TRUE(reports.due(nobody, 126 * s));
}

}  // namespace
