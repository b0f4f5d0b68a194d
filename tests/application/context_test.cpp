#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "application/app_harness.hpp"
#include "application/context.hpp"
#include "runtime/runtime.hpp"

namespace quillbay::testing {
namespace {

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() { runtime.start(); }

  std::shared_ptr<ApplicationContext> build(std::shared_ptr<const DeviceCredentials> identity) {
    auto context = create_application_context(std::move(identity), std::make_shared<ReceiveDirectoryCell>("/recv"));
    EXPECT_TRUE(context.has_value()) << context.error();
    return context ? *context : nullptr;
  }

  Runtime runtime{2};
  std::shared_ptr<RuntimeShell> shell = std::make_shared<RuntimeShell>(runtime.executor());
};

TEST_F(ContextTest, WithoutAnIdentityTheSlotsAreEmptyAndSignalingCannotStart) {
  auto context = build(nullptr);
  ASSERT_TRUE(context);

  auto identity = get_device_identity(*context);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(*identity, nullptr);
  EXPECT_EQ(get_peer_connection_manager(*context).error(), no_peer_connections_message);
  EXPECT_EQ(get_device_management_service(*context).error(), no_device_management_message);

  // The services that need no identity are there and idle.
  EXPECT_EQ(read_signaling_state(context->signaling), SignalingState::disconnected);
  EXPECT_EQ(start_signaling_for_current_device(*context, shell).error(), no_device_identity_message);
  EXPECT_FALSE(context->signaling.running->load());
  EXPECT_EQ(read_receive_directory(*context->receive_directory), std::filesystem::path("/recv"));
}

TEST_F(ContextTest, WithAnIdentityAllSlotsShareItUntilClearedAndClearingTwiceIsFine) {
  auto credentials = store_new_identity(*shell, "device-1", "Laptop");
  auto context = build(credentials);
  ASSERT_TRUE(context);

  EXPECT_EQ(get_device_identity(*context).value(), credentials);
  auto manager = get_peer_connection_manager(*context);
  ASSERT_TRUE(manager.has_value()) << manager.error();
  auto service = get_device_management_service(*context);
  ASSERT_TRUE(service.has_value()) << service.error();
  EXPECT_EQ(service->credentials, credentials);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(clear_revoked_runtime(*context), VoidResult{});
    EXPECT_EQ(get_device_identity(*context).value(), nullptr);
    EXPECT_EQ(get_peer_connection_manager(*context).error(), no_peer_connections_message);
    EXPECT_EQ(get_device_management_service(*context).error(), no_device_management_message);
  }

  // A reference taken before the slot was emptied still works.
  auto closed = boost::asio::co_spawn(runtime.executor(), (*manager)->disconnect("device-2"), boost::asio::use_future);
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(closed.get().error(), "No connection to device-2 exists");
}

}  // namespace
}  // namespace quillbay::testing
