/*
 * Runs the ICE server provider against a local cloud. Each test enrolls one device and builds a
 * provider whose cache is shared by every call on it. Counting /api/v1/ice-servers entries in the
 * cloud's request log shows when the cache answered instead of the server. Switches on the cloud's
 * ice-servers route change the expiry, body, status or timing of its answers, so tests can force
 * refetches, rejected answers, oversized and stalled responses, request timeouts and cancellation.
 * Single calls run to completion through run_coroutine. Tests that need concurrent calls or
 * cancellation spawn on their own io_context.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "http/authentication.hpp"
#include "http/support/cloud.hpp"
#include "http/support/run.hpp"
#include "http/tls.hpp"
#include "ice_servers/provider.hpp"

namespace quillbay::testing {
namespace {

class IceServers : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    me_ = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
    // This base ends in a slash while later providers take it bare, so both forms have to reach
    // the same route.
    provider_ = create_ice_server_provider(http_client(), cloud().base_url() + "/");
  }

  Result<std::vector<IceServerEntry>> get() { return run_coroutine(get_ice_servers(provider_, me_)); }

  std::optional<IceServerCache> cached() {
    // The provider is passed as a coroutine parameter, not captured, so it lives in the coroutine
    // frame while the lambda object itself is gone. The cache is read under its own async mutex.
    return run_coroutine([](IceServerProvider p) -> boost::asio::awaitable<std::optional<IceServerCache>> {
      auto guard = co_await p.cache->mutex.lock();
      co_return p.cache->value;
    }(provider_));
  }

  // The cloud will answer with an expiry this many milliseconds after the request. A switch stays
  // active until it is replaced.
  void expire_in(long long ms) { cloud().set_switch({{"route", "ice-servers"}, {"expiresInMs", ms}}); }

  // The log also holds enrollment and other calls, so only the ICE route is counted.
  std::size_t ice_requests() {
    std::size_t n = 0;
    for (const auto& entry : cloud().requests()) {
      n += entry.at("path") == "/api/v1/ice-servers" ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<const DeviceCredentials> me_;
  IceServerProvider provider_;
};

TEST_F(IceServers, FreshListIsServedFromTheCache) {
  // Taken before the fetch, so an expiry beyond before plus the margin proves the answer stays
  // fresh beyond the margin.
  const auto before = current_timestamp_millis().value();
  auto first = get();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_FALSE(first->empty());
  EXPECT_FALSE(first->front().urls.empty());
  EXPECT_EQ(ice_requests(), 1u);
  auto cache = cached();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->servers, *first);
  EXPECT_GT(cache->expires_at, before + ICE_SERVER_REFRESH_MARGIN);

  // Served from the cache: the request count stays at 1.
  auto second = get();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(ice_requests(), 1u);
}

TEST_F(IceServers, RefetchesOnceInsideTheMargin) {
  // Ten seconds beyond the margin: still fresh for the second call.
  expire_in(ICE_SERVER_REFRESH_MARGIN + 10000);
  ASSERT_TRUE(get().has_value());
  ASSERT_TRUE(get().has_value());
  EXPECT_EQ(ice_requests(), 1u);

  // Exactly at the margin: accepted and used once, then fetched again.
  provider_ = create_ice_server_provider(http_client(), cloud().base_url());
  cloud().clear_requests();
  // An expiry exactly at the margin is accepted and returned once. It is already stale for the
  // next call, which fetches again, giving 2 requests.
  expire_in(ICE_SERVER_REFRESH_MARGIN);
  ASSERT_TRUE(get().has_value());
  ASSERT_TRUE(get().has_value());
  EXPECT_EQ(ice_requests(), 2u);
}

TEST_F(IceServers, RejectedAnswersLeaveTheCacheAlone) {
  // The cache is seeded with an entry that is already stale, so every later call goes to the
  // server, and each case below is really exercised.
  expire_in(ICE_SERVER_REFRESH_MARGIN);
  auto first = get();
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto kept = cached();
  ASSERT_TRUE(kept.has_value());

  struct Case {
    nlohmann::json behaviour;
    std::string expected;  // whole message, or its beginning when it ends in ": "
  };
  // Covers negative expiry, an empty list, a null username, failure statuses with and without a
  // body, a 299 status with an invalid body, and a 302 that counts as a failure.
  const Case cases[] = {
      {{{"expiresInMs", -5000}}, "The server returned expired ICE credentials."},
      {{{"emptyList", true}}, "The server returned no ICE servers."},
      {{{"nullUsername", true}}, "The ICE server response was invalid: "},
      {{{"status", 503}}, "The ICE server request failed with status 503 Service Unavailable: "},
      {{{"status", 404}, {"body", "no such thing \xc3\xa9"}},
       "The ICE server request failed with status 404 Not Found: no such thing \xc3\xa9"},
      {{{"status", 299}, {"body", "{}"}}, "The ICE server response was invalid: "},
      {{{"status", 302}, {"body", ""}}, "The ICE server request failed with status 302 Found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour.dump());
    nlohmann::json sw = c.behaviour;
    sw["route"] = "ice-servers";
    cloud().set_switch(sw);
    auto result = get();
    ASSERT_FALSE(result.has_value());
    // Invalid-response messages end with parser detail, so only their prefix is compared. Every
    // other message must match in full.
    if (c.expected.ends_with(": ") && c.expected.starts_with("The ICE server response was invalid")) {
      EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
    // After each rejection the cache keeps the earlier list and expiry.
    auto cache = cached();
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->servers, kept->servers);
    EXPECT_EQ(cache->expires_at, kept->expires_at);
  }
}

TEST_F(IceServers, TransportFailureAndUnknownDevice) {
  // A provider aimed at port 1 on localhost must fail at the transport level, not with a status
  // message.
  auto closed = create_ice_server_provider(http_client(), "https://localhost:1");
  auto result = run_coroutine(get_ice_servers(closed, me_));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Could not request ICE server configuration: ")) << result.error();

  // Credentials that were never enrolled must get the server's 401, reported with its status text.
  auto stranger = run_coroutine(get_ice_servers(provider_, make_credentials("stranger")));
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(stranger.error().starts_with("The ICE server request failed with status 401 Unauthorized: "))
      << stranger.error();
}

TEST_F(IceServers, AnswersThatNeverEndOrStallAreTransportFailures) {
  using namespace std::chrono_literals;
  // Failure texts name the server as the HTTPS client does, "localhost:<port>".
  const std::string from = "the response from " + cloud().host_port();
  // An endless body must be cut off at 1 MiB, not read forever.
  cloud().set_switch({{"route", "ice-servers"}, {"endless", true}});
  EXPECT_EQ(run_coroutine(get_ice_servers(provider_, me_)).error(),
            "Could not request ICE server configuration: " + from + " is larger than 1 MiB");

  cloud().set_switch({{"route", "ice-servers"}, {"hang", true}});
  // This client has its own 500 ms stall limit, which the message reports as 0.5 seconds. Its
  // provider also has its own cache.
  auto stalling = create_ice_server_provider(
      std::make_shared<HttpsClient>(create_tls_client_context(read_text_file(LocalCloud::dev_ca_file())).value(),
                                    HttpsLimits{.stall_limit = 500ms}),
      cloud().base_url());
  EXPECT_EQ(run_coroutine(get_ice_servers(stalling, me_)).error(),
            "Could not request ICE server configuration: " + from + " stalled for 0.5 seconds");
  // Reads provider_'s cache: the failed oversized fetch left it empty.
  EXPECT_FALSE(cached().has_value());
}

// Callers that wait for the request in flight get its failure when it runs
// out of time, without a request of their own.
TEST_F(IceServers, WaitersShareTheFailureOfARequestThatTakesTooLong) {
  using namespace std::chrono_literals;
  // A chunk every 100 ms keeps each gap well under the 1 s stall limit, but the whole answer
  // overruns the 1.5 s request limit.
  cloud().set_switch({{"route", "ice-servers"}, {"trickleMs", 100}});
  auto slow = create_ice_server_provider(
      std::make_shared<HttpsClient>(create_tls_client_context(read_text_file(LocalCloud::dev_ca_file())).value(),
                                    HttpsLimits{.stall_limit = 1s, .request_limit = 1500ms}),
      cloud().base_url());
  boost::asio::io_context io;
  std::vector<std::optional<Result<std::vector<IceServerEntry>>>> outcomes(3);
  // Three concurrent calls on one provider: only the first sends a request, and the others wait on
  // it.
  for (auto& outcome : outcomes) {
    boost::asio::co_spawn(io, get_ice_servers(slow, me_),
                          [&outcome](std::exception_ptr, Result<std::vector<IceServerEntry>> r) { outcome = r; });
  }
  io.run();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error(), "Could not request ICE server configuration: " + cloud().host_port() +
                                    " did not answer within 1.5 seconds");
  }
  // One request for all three callers shows that the waiters sent none of their own.
  EXPECT_EQ(ice_requests(), 1u);
  // Read without the lock, because io has finished and no coroutine can touch the cache.
  EXPECT_FALSE(slow.cache->value.has_value());
}

TEST_F(IceServers, WaitsForAServerThatNeverAnswers) {
  cloud().set_switch({{"route", "ice-servers"}, {"hang", true}});
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<Result<std::vector<IceServerEntry>>> outcome;
  boost::asio::co_spawn(
      io, get_ice_servers(provider_, me_),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, Result<std::vector<IceServerEntry>> r) { outcome = std::move(r); }));
  // After 2 seconds against a hanging route there is still no outcome, and exactly one request was
  // sent.
  io.run_for(std::chrono::seconds(2));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(ice_requests(), 1u);
  // Terminal cancellation ends the wait. The handler still receives a Result, and nothing is
  // cached.
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(outcome.has_value());
  EXPECT_FALSE(cached().has_value());
}

}  // namespace
}  // namespace quillbay::testing
