// The ICE-server provider against a scripted request: callers that find the
// cache stale at once share one request and its outcome.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/authentication.hpp"
#include "ice_servers/provider.hpp"

namespace quillbay::testing {
namespace {

using Servers = Result<std::vector<IceServerEntry>>;

// Requests that wait until the test lets them answer, each with the answer
// scripted at that time.
class ScriptedRequests {
 public:
  explicit ScriptedRequests(boost::asio::io_context& io) : gate_(io, std::chrono::steady_clock::time_point::max()) {}

  IceServerFetch fetch() {
    return [this](const DeviceCredentials&) -> boost::asio::awaitable<Result<IceServerResponse>> {
      ++started;
      boost::system::error_code ec;
      co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return answer;
    };
  }
  // Lets every waiting request answer; later ones wait again.
  void release() { gate_.cancel(); }

  int started = 0;
  Result<IceServerResponse> answer;

 private:
  boost::asio::steady_timer gate_;
};

std::shared_ptr<const DeviceCredentials> credentials() {
  return std::make_shared<const DeviceCredentials>(
      DeviceCredentials{DeviceIdentity{"me", "me-key", "Me", Platform::linux}, Ed25519PrivateKey::generate().value()});
}

IceServerResponse fresh_answer(const std::string& url) {
  return IceServerResponse{{{{url}, "user", "secret"}}, current_timestamp_millis().value() + 3'600'000};
}

class SingleFlight : public ::testing::Test {
 protected:
  // Starts `n` callers; each one's outcome lands in `outcomes`.
  void start_callers(int n) {
    for (int i = 0; i < n; ++i) {
      auto& outcome = outcomes.emplace_back();
      boost::asio::co_spawn(io, get_ice_servers(provider, me),
                            [&outcome](std::exception_ptr, Servers result) { outcome = std::move(result); });
    }
  }

  // Everything that can run has run: each caller is in the request or
  // waiting for it.
  void settle() {
    io.restart();
    io.poll();
  }

  void finish() {
    io.restart();
    io.run();
  }

  boost::asio::io_context io;
  ScriptedRequests requests{io};
  IceServerProvider provider = create_ice_server_provider(requests.fetch());
  std::shared_ptr<const DeviceCredentials> me = credentials();
  std::vector<std::optional<Servers>> outcomes;

  void SetUp() override { outcomes.reserve(64); }
};

TEST_F(SingleFlight, CallersWithAStaleCacheShareOneRequest) {
  requests.answer = fresh_answer("stun:127.0.0.1:3478");
  start_callers(20);
  settle();
  EXPECT_EQ(requests.started, 1);
  requests.release();
  finish();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error();
    EXPECT_EQ(**outcome, requests.answer->ice_servers);
  }
  EXPECT_EQ(requests.started, 1);

  // Fresh from then on: no request at all.
  outcomes.clear();
  start_callers(3);
  finish();
  EXPECT_EQ(requests.started, 1);
  ASSERT_TRUE(outcomes[2].has_value() && outcomes[2]->has_value());
}

TEST_F(SingleFlight, WaitingCallersShareAFailureAndTheNextCallAsksAgain) {
  const struct {
    const char* name;
    Result<IceServerResponse> answer;
    std::string message;
  } cases[] = {
      {"no answer", failure("Could not request ICE server configuration: refused"),
       "Could not request ICE server configuration: refused"},
      {"empty list", IceServerResponse{{}, current_timestamp_millis().value() + 3'600'000},
       "The server returned no ICE servers."},
      {"expired", IceServerResponse{{{{"stun:127.0.0.1:3478"}, "", ""}}, 1},
       "The server returned expired ICE credentials."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.started = 0;
    requests.answer = c.answer;
    outcomes.clear();
    start_callers(5);
    settle();
    requests.release();
    finish();
    EXPECT_EQ(requests.started, 1);
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome.has_value());
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error(), c.message);
    }
  }

  requests.started = 0;
  requests.answer = fresh_answer("stun:127.0.0.1:3479");
  outcomes.clear();
  start_callers(1);
  settle();
  requests.release();
  finish();
  EXPECT_EQ(requests.started, 1) << "a failure is not kept for later callers";
  ASSERT_TRUE(outcomes[0].has_value() && outcomes[0]->has_value());
  EXPECT_EQ(outcomes[0]->value().front().urls.front(), "stun:127.0.0.1:3479");
}

TEST_F(SingleFlight, AnAbandonedRequestHandsTheTurnToAWaitingCaller) {
  requests.answer = fresh_answer("stun:127.0.0.1:3478");
  boost::asio::cancellation_signal cancel;
  std::optional<Servers> abandoned;
  boost::asio::co_spawn(io, get_ice_servers(provider, me),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, Servers result) { abandoned = std::move(result); }));
  settle();
  start_callers(3);
  settle();
  ASSERT_EQ(requests.started, 1);

  // The first caller goes away without an answer; one of the waiting ones
  // asks in its place, and the others share that request.
  cancel.emit(boost::asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(requests.started, 2);
  requests.release();
  finish();
  EXPECT_EQ(requests.started, 2);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error();
  }
}

}  // namespace
}  // namespace quillbay::testing
