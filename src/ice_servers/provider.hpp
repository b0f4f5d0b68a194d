#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "ice_servers/client.hpp"
#include "records/records.hpp"
#include "runtime/async_mutex.hpp"

namespace quillbay {

// A cached list is used until this long before its expiry.
inline constexpr std::uint64_t ICE_SERVER_REFRESH_MARGIN = 300000;

struct IceServerCache {
  std::vector<IceServerEntry> servers;
  std::uint64_t expires_at = 0;
  std::uint64_t fetched_at = 0;  // the clock when its request began
};

// The cache cell: an awaitable mutex over the last accepted answer, and the
// one request in flight, whose outcome every caller that waited for it shares.
struct IceServerCacheCell {
  AsyncMutex mutex;
  std::optional<IceServerCache> value;  // guarded by mutex
  // Held by the caller whose request is in flight.
  AsyncMutex fetching;
  std::uint64_t fetches = 0;                                        // guarded by mutex: requests finished
  std::optional<Result<std::vector<IceServerEntry>>> last_outcome;  // guarded by mutex: the latest one's
};

// One signed request for the list: fetch_ice_servers with the provider's
// client, or what a test scripts.
using IceServerFetch =
    std::function<boost::asio::awaitable<Result<IceServerResponse>>(const DeviceCredentials& credentials)>;

// The wall clock in Unix milliseconds: current_timestamp_millis, or what a
// test scripts.
using IceServerClock = std::function<Result<std::uint64_t>()>;

// Copies share the cache and the client behind `fetch`.
struct IceServerProvider {
  std::shared_ptr<IceServerCacheCell> cache;
  IceServerFetch fetch;
  IceServerClock clock;
};

IceServerProvider create_ice_server_provider(std::shared_ptr<HttpsClient> http_client, std::string base_url);
// A provider whose requests are `fetch`'s, on `clock` (the wall clock when
// empty).
IceServerProvider create_ice_server_provider(IceServerFetch fetch, IceServerClock clock = {});

// The servers for a new connection: the cached list while it is fresh,
// otherwise a fresh answer, which is cached when accepted. Never empty.
// Callers that find the list stale while a request is in flight wait for
// that request and share its outcome, failure included.
boost::asio::awaitable<Result<std::vector<IceServerEntry>>> get_ice_servers(
    IceServerProvider provider, std::shared_ptr<const DeviceCredentials> credentials);

// A fresh answer whether or not the cached list is still fresh, cached when
// accepted; shares a request in flight as get_ice_servers does.
boost::asio::awaitable<Result<std::vector<IceServerEntry>>> renew_ice_servers(
    IceServerProvider provider, std::shared_ptr<const DeviceCredentials> credentials);

// When the cached list was fetched and when it expires; nothing while none
// is cached.
struct IceServerCacheTimes {
  std::uint64_t fetched_at = 0;
  std::uint64_t expires_at = 0;
};
boost::asio::awaitable<std::optional<IceServerCacheTimes>> cached_ice_server_times(IceServerProvider provider);

// Whether a list expiring at `expires_at` may still be used at `now`.
bool ice_servers_fresh(std::uint64_t now, std::uint64_t expires_at);

}  // namespace quillbay
