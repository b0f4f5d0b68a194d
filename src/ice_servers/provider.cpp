#include "ice_servers/provider.hpp"

#include "http/authentication.hpp"

namespace quillbay {

IceServerProvider create_ice_server_provider(std::shared_ptr<HttpsClient> http_client, std::string base_url) {
  auto client = std::make_shared<const IceServerClient>(IceServerClient{std::move(base_url), std::move(http_client)});
  return create_ice_server_provider([client](const DeviceCredentials& credentials) {
    return fetch_ice_servers(client, credentials.identity.device_id, credentials.signing_key);
  });
}

IceServerProvider create_ice_server_provider(IceServerFetch fetch, IceServerClock clock) {
  if (!clock) {
    clock = current_timestamp_millis;
  }
  return IceServerProvider{std::make_shared<IceServerCacheCell>(), std::move(fetch), std::move(clock)};
}

bool ice_servers_fresh(std::uint64_t now, std::uint64_t expires_at) {
  const std::uint64_t refresh_at = expires_at > ICE_SERVER_REFRESH_MARGIN ? expires_at - ICE_SERVER_REFRESH_MARGIN : 0;
  return now < refresh_at;
}

namespace {

// One request, and its answer checked against `now`, taken before it.
boost::asio::awaitable<Result<IceServerResponse>> request_ice_servers(const IceServerProvider& provider,
                                                                      const DeviceCredentials& credentials,
                                                                      std::uint64_t now) {
  auto response = co_await provider.fetch(credentials);
  if (!response) {
    co_return failure(response.error());
  }
  if (response->ice_servers.empty()) {
    co_return failure("The server returned no ICE servers.");
  }
  if (response->expires_at <= now) {
    co_return failure("The server returned expired ICE credentials.");
  }
  co_return response;
}

// The cached list while `use_cache` and it is fresh, otherwise a request's
// answer.
boost::asio::awaitable<Result<std::vector<IceServerEntry>>> obtain_ice_servers(
    IceServerProvider provider, std::shared_ptr<const DeviceCredentials> credentials, bool use_cache) {
  auto now = provider.clock();
  if (!now) {
    co_return failure(now.error());
  }
  IceServerCacheCell& cell = *provider.cache;
  std::uint64_t fetches_seen = 0;
  {
    auto guard = co_await cell.mutex.lock();
    if (use_cache && cell.value && ice_servers_fresh(*now, cell.value->expires_at)) {
      co_return cell.value->servers;
    }
    fetches_seen = cell.fetches;
  }

  // One request at a time: whoever waited for another caller's request takes
  // its outcome instead of asking again.
  auto turn = co_await cell.fetching.lock();
  {
    auto guard = co_await cell.mutex.lock();
    if (cell.fetches != fetches_seen && cell.last_outcome) {
      co_return *cell.last_outcome;
    }
  }
  auto response = co_await request_ice_servers(provider, *credentials, *now);
  Result<std::vector<IceServerEntry>> outcome =
      response ? Result<std::vector<IceServerEntry>>(response->ice_servers) : failure(response.error());
  auto guard = co_await cell.mutex.lock();
  if (response) {
    cell.value = IceServerCache{std::move(response->ice_servers), response->expires_at, *now};
  }
  ++cell.fetches;
  cell.last_outcome = outcome;
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<IceServerEntry>>> get_ice_servers(
    IceServerProvider provider, std::shared_ptr<const DeviceCredentials> credentials) {
  co_return co_await obtain_ice_servers(std::move(provider), std::move(credentials), true);
}

boost::asio::awaitable<Result<std::vector<IceServerEntry>>> renew_ice_servers(
    IceServerProvider provider, std::shared_ptr<const DeviceCredentials> credentials) {
  co_return co_await obtain_ice_servers(std::move(provider), std::move(credentials), false);
}

boost::asio::awaitable<std::optional<IceServerCacheTimes>> cached_ice_server_times(IceServerProvider provider) {
  IceServerCacheCell& cell = *provider.cache;
  auto guard = co_await cell.mutex.lock();
  if (!cell.value) {
    co_return std::nullopt;
  }
  co_return IceServerCacheTimes{cell.value->fetched_at, cell.value->expires_at};
}

}  // namespace quillbay
