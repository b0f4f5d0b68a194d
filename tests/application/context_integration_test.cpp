// The context's services against the local cloud: the ICE-server list that
// the signaling session fills, before any connection.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "application/app_harness.hpp"
#include "application/context.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/local_cloud.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

class ContextAgainstLocalCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud.error(), "");
    runtime.start();
    ASSERT_EQ(cloud.enroll(*me), VoidResult{});
  }
  void TearDown() override {
    // The session ends with the server, and its tasks with the runtime.
    cloud_.reset();
    std::this_thread::sleep_for(200ms);
    runtime.stop();
    runtime.join();
    shell->forget_state();
  }

  std::shared_ptr<ApplicationContext> start() {
    const Endpoints endpoints{cloud.api_base_url(), cloud.signaling_url(), read_text_file(LocalCloud::dev_ca_file())};
    auto context = create_application_context(me, std::make_shared<ReceiveDirectoryCell>("/recv"), endpoints);
    EXPECT_TRUE(context.has_value()) << context.error();
    if (!context) return nullptr;
    EXPECT_EQ(start_signaling_for_current_device(**context, shell), VoidResult{});
    return *context;
  }

  std::size_t ice_requests() {
    std::size_t n = 0;
    const nlohmann::json log = cloud.requests().value();
    for (const auto& entry : log.at("requests")) {
      n += entry.at("path") == "/api/v1/ice-servers" ? 1 : 0;
    }
    return n;
  }

  // Requests of the provider that have ended.
  std::uint64_t finished_requests(ApplicationContext& context) {
    auto provider = context.ice_servers.read();
    if (!provider) return 0;
    auto count = boost::asio::co_spawn(
        runtime.executor(),
        [](IceServerProvider p) -> boost::asio::awaitable<std::uint64_t> {
          auto guard = co_await p.cache->mutex.lock();
          co_return p.cache->fetches;
        }(*provider),
        boost::asio::use_future);
    return count.get();
  }

  // What a connection asks of the provider.
  Result<std::vector<IceServerEntry>> servers_for_a_connection(ApplicationContext& context) {
    auto provider = context.ice_servers.read();
    if (!provider) return failure("no provider");
    auto servers = boost::asio::co_spawn(runtime.executor(), get_ice_servers(*provider, me), boost::asio::use_future);
    if (servers.wait_for(60s) != std::future_status::ready) return failure("no answer");
    return servers.get();
  }

  std::unique_ptr<LocalCloud> cloud_ = std::make_unique<LocalCloud>();
  LocalCloud& cloud = *cloud_;
  Runtime runtime{2};
  std::shared_ptr<RuntimeShell> shell = std::make_shared<RuntimeShell>(runtime.executor());
  std::shared_ptr<const DeviceCredentials> me = store_new_identity(*shell, "device-1", "Laptop");
};

TEST_F(ContextAgainstLocalCloud, TheSessionFillsTheListSoThatAConnectionMakesNoRequest) {
  auto context = start();
  ASSERT_TRUE(context);
  ASSERT_TRUE(eventually([&] { return finished_requests(*context) == 1; }, 60s));
  EXPECT_EQ(ice_requests(), 1u);
  EXPECT_TRUE(eventually([&] { return read_signaling_state(context->signaling) == SignalingState::connected; }));

  auto servers = servers_for_a_connection(*context);
  ASSERT_TRUE(servers.has_value()) << servers.error();
  EXPECT_FALSE(servers->empty());
  EXPECT_EQ(ice_requests(), 1u);
}

TEST_F(ContextAgainstLocalCloud, WhenTheFillFailsAConnectionStillFetchesAndGetsTheProvidersMessage) {
  ASSERT_EQ(cloud.set_switch({{"route", "ice-servers"}, {"status", 503}}), VoidResult{});
  auto context = start();
  ASSERT_TRUE(context);
  ASSERT_TRUE(eventually([&] { return finished_requests(*context) == 1; }, 60s));
  EXPECT_EQ(ice_requests(), 1u);

  auto servers = servers_for_a_connection(*context);
  ASSERT_FALSE(servers.has_value());
  EXPECT_EQ(servers.error(), "The ICE server request failed with status 503 Service Unavailable: ");
  EXPECT_EQ(ice_requests(), 2u);
}

}  // namespace
}  // namespace quillbay::testing
