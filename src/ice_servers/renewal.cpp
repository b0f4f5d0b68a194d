#include "ice_servers/renewal.hpp"

#include <algorithm>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillbay {

std::optional<std::uint64_t> ice_server_renewal_at(const IceServerCacheTimes& cached,
                                                   std::optional<std::uint64_t> last_attempt) {
  const std::uint64_t stale_at =
      cached.expires_at > ICE_SERVER_REFRESH_MARGIN ? cached.expires_at - ICE_SERVER_REFRESH_MARGIN : 0;
  if (stale_at < cached.fetched_at + 2 * ICE_SERVER_RENEWAL_RETRY) {
    return std::nullopt;
  }
  std::uint64_t at = cached.fetched_at + (stale_at - cached.fetched_at) / 2;
  if (last_attempt) {
    at = std::max(at, *last_attempt + ICE_SERVER_RENEWAL_RETRY);
  }
  if (at > stale_at - ICE_SERVER_RENEWAL_RETRY) {
    return std::nullopt;
  }
  return at;
}

namespace {

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

boost::asio::awaitable<void> keep_ice_servers_ready(IceServerProvider provider,
                                                    std::shared_ptr<const DeviceCredentials> credentials,
                                                    IceServerSleep sleep) {
  if (!sleep) {
    sleep = timer_sleep;
  }
  co_await get_ice_servers(provider, credentials);
  std::optional<std::uint64_t> last_attempt;
  while (!co_await cancelled()) {
    const auto now = provider.clock();
    const auto cached = co_await cached_ice_server_times(provider);
    const auto at = now && cached ? ice_server_renewal_at(*cached, last_attempt) : std::nullopt;
    if (at && *now >= *at) {
      last_attempt = *now;
      co_await renew_ice_servers(provider, credentials);
      continue;
    }
    const std::uint64_t wait = at ? std::min(ICE_SERVER_RENEWAL_RETRY, *at - *now) : ICE_SERVER_RENEWAL_RETRY;
    co_await sleep(std::chrono::milliseconds(wait));
  }
}

}  // namespace quillbay
