#pragma once

#include <cstdint>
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
};

// The cache cell: an awaitable mutex over the last accepted answer.
struct IceServerCacheCell {
  AsyncMutex mutex;
  std::optional<IceServerCache> value;  // guarded by mutex
};

// Copies share the client and the cache.
struct IceServerProvider {
  std::shared_ptr<const IceServerClient> client;
  std::shared_ptr<IceServerCacheCell> cache;
};

IceServerProvider create_ice_server_provider(std::shared_ptr<HttpsClient> http_client, std::string base_url);

// The servers for a new connection: the cached list while it is fresh,
// otherwise a fresh answer, which is cached when accepted. Never empty.
boost::asio::awaitable<Result<std::vector<IceServerEntry>>> get_ice_servers(
    IceServerProvider provider, std::shared_ptr<const DeviceCredentials> credentials);

// Whether a list expiring at `expires_at` may still be used at `now`.
bool ice_servers_fresh(std::uint64_t now, std::uint64_t expires_at);

}  // namespace quillbay
