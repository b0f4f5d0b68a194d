// Keeping the ICE-server list ready, on a scripted wall clock: the times of
// the requests it makes, and what a connection then finds in the cache.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ice_servers/renewal.hpp"

namespace quillbay::testing {
namespace {

constexpr std::uint64_t minute = 60'000;
constexpr std::uint64_t hour = 60 * minute;
constexpr std::uint64_t start = 1'700'000'000'000;

TEST(IceServerRenewalAt, HalfOfTheFreshTimeThenARetryAMinuteApartWhileAMinuteIsLeft) {
  // A list fetched at `start`: fresh until five minutes before its expiry.
  const struct {
    const char* name;
    std::uint64_t lifetime;  // expiry after the fetch
    std::optional<std::uint64_t> last_attempt;
    std::optional<std::uint64_t> at;  // after `start`
  } cases[] = {
      {"a day", 24 * hour, std::nullopt, (24 * hour - 5 * minute) / 2},
      {"ten minutes", 10 * minute, std::nullopt, 150'000},
      {"a renewal failed at its time", 10 * minute, 150'000, 210'000},
      {"the last retry leaves a minute", 10 * minute, 180'000, 240'000},
      {"no retry within the last minute", 10 * minute, 181'000, std::nullopt},
      {"fresh for exactly two minutes", 7 * minute, std::nullopt, minute},
      {"fresh for less than two minutes", 7 * minute - 1, std::nullopt, std::nullopt},
      {"stale when it came", 5 * minute, std::nullopt, std::nullopt},
      {"expiring before the margin", 1000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto last = c.last_attempt ? std::optional<std::uint64_t>(start + *c.last_attempt) : std::nullopt;
    const auto at = ice_server_renewal_at({start, start + c.lifetime}, last);
    EXPECT_EQ(at, c.at ? std::optional<std::uint64_t>(start + *c.at) : std::nullopt);
  }
}

// The scripted world: a wall clock that moves only when the task sleeps,
// and a server whose answers are scripted by lifetime.
class Renewal : public ::testing::Test {
 protected:
  struct Horizon : std::runtime_error {
    Horizon() : std::runtime_error("horizon") {}
  };

  // Each answer: the list's lifetime after the request, or nothing for a
  // failure; the last one repeats.
  std::vector<std::optional<std::uint64_t>> answers;
  std::uint64_t now = start;
  std::uint64_t horizon = start + 48 * hour;
  std::vector<std::uint64_t> requests;  // after `start`
  std::vector<std::chrono::milliseconds> sleeps;

  // Moves the clock by `jump_by` once it reaches `jump_at`.
  std::uint64_t jump_at = UINT64_MAX;
  std::uint64_t jump_by = 0;

  IceServerProvider make_provider() {
    return create_ice_server_provider(
        [this](const DeviceCredentials&) -> boost::asio::awaitable<Result<IceServerResponse>> {
          const auto answer = answers.at(std::min(requests.size(), answers.size() - 1));
          requests.push_back(now - start);
          if (!answer) co_return failure("The ICE server request failed with status 503 Service Unavailable: ");
          co_return IceServerResponse{{{{"turn:127.0.0.1:3478?n=" + std::to_string(requests.size())}, "u", "p"}},
                                      now + *answer};
        },
        [this]() -> Result<std::uint64_t> { return now; });
  }
  IceServerProvider provider = make_provider();
  std::shared_ptr<const DeviceCredentials> me = std::make_shared<const DeviceCredentials>(
      DeviceCredentials{DeviceIdentity{"me", "me-key", "Me", Platform::linux}, Ed25519PrivateKey::generate().value()});

  IceServerSleep sleep() {
    return [this](std::chrono::milliseconds duration) -> boost::asio::awaitable<void> {
      sleeps.push_back(duration);
      now += static_cast<std::uint64_t>(duration.count());
      if (now >= jump_at) {
        now += jump_by;
        jump_at = UINT64_MAX;
      }
      if (now >= horizon) throw Horizon();
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    };
  }

  // Runs the task until the clock reaches the horizon.
  void keep_until_horizon() {
    boost::asio::io_context io;
    bool reached = false;
    boost::asio::co_spawn(io, keep_ice_servers_ready(provider, me, sleep()), [&](std::exception_ptr error) {
      try {
        if (error) std::rethrow_exception(error);
      } catch (const Horizon&) {
        reached = true;
      }
    });
    io.run();
    ASSERT_TRUE(reached);
    for (const auto duration : sleeps) EXPECT_LE(duration.count(), 60'000);
  }

  Result<std::vector<IceServerEntry>> connect_now() {
    boost::asio::io_context io;
    Result<std::vector<IceServerEntry>> servers = failure("not run");
    boost::asio::co_spawn(io, get_ice_servers(provider, me),
                          [&](std::exception_ptr, Result<std::vector<IceServerEntry>> got) { servers = got; });
    io.run();
    return servers;
  }
};

TEST_F(Renewal, FillsAnEmptyCacheAndRenewsEachListHalfwayThroughItsFreshTime) {
  answers = {24 * hour};
  horizon = start + 30 * hour;
  keep_until_horizon();
  const std::uint64_t half = (24 * hour - 5 * minute) / 2;
  EXPECT_EQ(requests, (std::vector<std::uint64_t>{0, half, 2 * half}));

  // A connection now takes the last list without a request.
  auto servers = connect_now();
  ASSERT_TRUE(servers.has_value()) << servers.error();
  EXPECT_EQ(servers->front().urls.front(), "turn:127.0.0.1:3478?n=3");
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(Renewal, AFreshListCostsNoRequestWhenTheSessionRegisters) {
  answers = {24 * hour};
  ASSERT_TRUE(connect_now().has_value());
  now += hour;
  horizon = now + hour;
  keep_until_horizon();
  EXPECT_EQ(requests, std::vector<std::uint64_t>{0});
}

TEST_F(Renewal, AFailedRenewalKeepsTheListAndIsTriedAgainWhileAMinuteIsLeft) {
  // Fresh for five minutes: renewed after 150 s, then a minute apart.
  answers = {10 * minute, std::nullopt};
  horizon = start + 2 * hour;
  keep_until_horizon();
  EXPECT_EQ(requests, (std::vector<std::uint64_t>{0, 150'000, 210'000}));

  // The list went stale unrenewed: a connection fetches, as the provider's
  // rule says, and reports the failure.
  auto servers = connect_now();
  ASSERT_FALSE(servers.has_value());
  EXPECT_EQ(servers.error(), "The ICE server request failed with status 503 Service Unavailable: ");
  EXPECT_EQ(requests.size(), 4u);
}

TEST_F(Renewal, AShortLivedListIsNotAskedForInALoop) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> lifetime;
  } cases[] = {
      {"stale when it comes", 5 * minute},
      {"fresh for less than two minutes", 6 * minute},
      {"no list at all", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider = make_provider();
    answers = {c.lifetime};
    requests.clear();
    now = start;
    horizon = start + 6 * hour;
    keep_until_horizon();
    EXPECT_EQ(requests, std::vector<std::uint64_t>{0});
  }
}

TEST_F(Renewal, AClockSetForwardPastTheRenewalIsSeenAtTheNextWakeUp) {
  // As a machine that slept for 20 hours an hour after the list came.
  answers = {24 * hour};
  jump_at = start + hour;
  jump_by = 20 * hour;
  horizon = start + 22 * hour;
  keep_until_horizon();
  EXPECT_EQ(requests, (std::vector<std::uint64_t>{0, 21 * hour}));
}

}  // namespace
}  // namespace quillbay::testing
