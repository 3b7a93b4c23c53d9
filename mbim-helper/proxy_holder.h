// SPDX-License-Identifier: GPL-2.0-or-later
// Who holds mbim-proxy's name. libmbim reaches its proxy at the abstract unix socket
// "@mbim-proxy", a name that any local user of the network namespace may bind. A
// process that binds it before root's proxy does is sent the port's configuration by
// every client that opens its port through the proxy, and may then answer for the
// module. The MBIM helper opens its port only right after it saw root listen on the
// name: when nobody listens, it starts root's proxy itself and waits for it, rather
// than leave that to libmbim, whose client connects again 100 ms after starting the
// proxy, to whoever listens then (a socket that was bound without listening, and
// listens once the proxy has failed to bind, would be sent the configuration).
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace quil {

inline constexpr std::string_view kMbimProxyName = "mbim-proxy";
// Where libmbim-glib's proxy is installed (libexecdir, as libmbim starts it too).
inline constexpr const char *kMbimProxyPath = "/usr/libexec/mbim-proxy";

struct ProxyHolder {
    enum class Kind {
        none,     // nothing listens on the name
        peer,     // a process listens: `uid` is the user it listened as
        unknown,  // a listener that took no connection, or no socket to ask: `error`
    };
    Kind kind = Kind::none;
    uid_t uid = 0;
    int error = 0;

    bool operator==(const ProxyHolder &) const = default;
    // The proxy may be used: root's, or none yet (libmbim starts root's).
    bool trusted() const { return kind == Kind::none || (kind == Kind::peer && uid == 0); }
};

// Connects a stream socket to the abstract `name` without blocking, reads the
// listener's credentials and closes the connection at once: the listener sees a client
// come and go without a byte. A listener whose line of connections is full is
// `unknown` (EAGAIN), as is a socket that cannot be made.
ProxyHolder mbim_proxy_holder(std::string_view name = kMbimProxyName);

// Starts the proxy at `path`, detached, its output to /dev/null, as libmbim starts it
// for a client that finds none. It binds the name within milliseconds, or exits when
// someone holds it already. False with *error set when it could not be started.
bool start_mbim_proxy(GError **error, const char *path = kMbimProxyPath);

// When a refusal is worth a log line: the first one, one for another holder at once,
// the same holder again after a minute, however often the attempts come.
class HolderReports {
  public:
    static constexpr int64_t kIntervalUs = 60 * int64_t{1000000};

    // True when `holder`, refused at `now_us` (monotonic), is to be logged; it is then
    // the one remembered.
    bool due(const ProxyHolder &holder, int64_t now_us);
    // The port opened: the next refusal is news again.
    void forget() { last_.reset(); }

  private:
    std::optional<ProxyHolder> last_;
    int64_t logged_at_ = 0;
};

}  // namespace quil
