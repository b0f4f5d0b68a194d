#pragma once

// The ICE-server list kept ready ahead of need while the device keeps its
// signaling session, so that neither side of a connection waits on a
// request. The provider's rule stays as it is: a cached list is used until
// ICE_SERVER_REFRESH_MARGIN before its expiry (it is fresh until then), and
// a connection that finds none fresh fetches one. Ahead of that:
// - when a signaling session begins, an empty or stale cache is filled (a
//   fresh list costs no request); the request runs beside the session's
//   handshakes, so the list is there by the time the session registers;
// - a list is renewed once half of its fresh time has passed, counted from
//   the request that brought it;
// - a renewal that fails leaves the list in place and is tried again
//   ICE_SERVER_RENEWAL_RETRY later, while the list still has that much
//   fresh time left: the HTTPS client ends every request within it, so a
//   renewal's answer is in the cache before a connection would need one;
// - so a list fresh for less than twice that is not renewed, and the next
//   connection after it goes stale fetches, by the provider's rule.
// The wall clock is read again at least once a retry time, so that a clock
// set forward, or a machine that slept, does not sleep past a renewal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ice_servers/provider.hpp"
#include "records/records.hpp"

namespace quillbay {

inline constexpr std::uint64_t ICE_SERVER_RENEWAL_RETRY = 60000;

// When to renew the cached list, given when this device last tried to
// renew it, if it has; nothing when no renewal can come in time. Unix
// milliseconds.
std::optional<std::uint64_t> ice_server_renewal_at(const IceServerCacheTimes& cached,
                                                   std::optional<std::uint64_t> last_attempt);

// Waits for the given time: a steady timer, or what a test scripts.
using IceServerSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// The task that runs alongside each signaling session: fills the cache,
// then renews it as above until it is cancelled. Failures are left to the
// connections, which fetch and report them as before.
boost::asio::awaitable<void> keep_ice_servers_ready(IceServerProvider provider,
                                                    std::shared_ptr<const DeviceCredentials> credentials,
                                                    IceServerSleep sleep = {});

}  // namespace quillbay
