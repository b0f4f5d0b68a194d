#include "ice_servers/provider.hpp"

#include "http/authentication.hpp"

namespace quillbay {

IceServerProvider create_ice_server_provider(std::shared_ptr<HttpsClient> http_client, std::string base_url) {
  return IceServerProvider{
      std::make_shared<const IceServerClient>(IceServerClient{std::move(base_url), std::move(http_client)}),
      std::make_shared<IceServerCacheCell>()};
}

bool ice_servers_fresh(std::uint64_t now, std::uint64_t expires_at) {
  const std::uint64_t refresh_at = expires_at > ICE_SERVER_REFRESH_MARGIN ? expires_at - ICE_SERVER_REFRESH_MARGIN : 0;
  return now < refresh_at;
}

boost::asio::awaitable<Result<std::vector<IceServerEntry>>> get_ice_servers(
    IceServerProvider provider, std::shared_ptr<const DeviceCredentials> credentials) {
  auto now = current_timestamp_millis();
  if (!now) {
    co_return failure(now.error());
  }
  {
    auto guard = co_await provider.cache->mutex.lock();
    const auto& cached = provider.cache->value;
    if (cached && ice_servers_fresh(*now, cached->expires_at)) {
      co_return cached->servers;
    }
  }

  auto response =
      co_await fetch_ice_servers(provider.client, credentials->identity.device_id, credentials->signing_key);
  if (!response) {
    co_return failure(response.error());
  }
  if (response->ice_servers.empty()) {
    co_return failure("The server returned no ICE servers.");
  }
  if (response->expires_at <= *now) {
    co_return failure("The server returned expired ICE credentials.");
  }

  auto guard = co_await provider.cache->mutex.lock();
  provider.cache->value = IceServerCache{response->ice_servers, response->expires_at};
  co_return std::move(response->ice_servers);
}

}  // namespace quillbay
