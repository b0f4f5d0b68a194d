#include <gtest/gtest.h>
#include <csignal>

#include "support/local_cloud.hpp"

namespace quillbay::testing {
namespace {

DeviceCredentials make_device(std::string id) {
  auto key = Ed25519PrivateKey::generate();
  EXPECT_TRUE(key.has_value());
  return DeviceCredentials{DeviceIdentity{id, "key-" + id, "Device " + id, Platform::linux}, std::move(*key)};
}

const nlohmann::json* find_device(const nlohmann::json& table, std::string_view id) {
  for (const auto& device : table["devices"]) {
    if (device["deviceId"] == id) return &device;
  }
  return nullptr;
}

TEST(LocalCloudFixture, ControlsTheServerAndKeepsItsTableAcrossRestart) {
  pid_t pid = -1;
  {
    LocalCloud cloud;
    ASSERT_EQ(cloud.error(), "");
    pid = cloud.pid();
    EXPECT_EQ(cloud.api_base_url(), "https://localhost:" + std::to_string(cloud.port()));
    EXPECT_EQ(cloud.signaling_url(), "wss://localhost:" + std::to_string(cloud.port()) + "/api/v1/signaling");
    EXPECT_NE(cloud.port(), cloud.control_port());

    auto device = make_device("a/b cé");
    ASSERT_TRUE(cloud.enroll(device)) << "first enrollment";
    auto again = cloud.enroll(device);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("409"), std::string::npos) << again.error();

    auto bad_switch = cloud.set_switch({{"route", "nowhere"}, {"status", 500}});
    ASSERT_FALSE(bad_switch);
    EXPECT_NE(bad_switch.error().find("Unknown route nowhere."), std::string::npos) << bad_switch.error();
    ASSERT_TRUE(cloud.set_switch({{"route", "ice-servers"}, {"status", 503}}));
    ASSERT_TRUE(cloud.clear_switches());

    ASSERT_TRUE(cloud.revoke("a/b cé"));
    auto table = cloud.devices();
    ASSERT_TRUE(table) << table.error();
    const auto* entry = find_device(*table, "a/b cé");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["revoked"], true);
    EXPECT_EQ((*entry)["account"], "account-1");
    EXPECT_EQ((*entry)["platform"], "linux");
    EXPECT_TRUE(cloud.wait_until_online("a/b cé", false));

    auto port = cloud.port();
    ASSERT_TRUE(cloud.restart());
    EXPECT_EQ(cloud.port(), port);
    EXPECT_NE(cloud.pid(), pid);
    table = cloud.devices();
    ASSERT_TRUE(table) << table.error();
    ASSERT_NE(find_device(*table, "a/b cé"), nullptr);
    EXPECT_TRUE(cloud.remove("a/b cé"));
    EXPECT_FALSE(cloud.remove("a/b cé"));
    pid = cloud.pid();
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the server outlived its fixture";
}

TEST(LocalCloudFixture, ReportsAServerThatCannotStart) {
  LocalCloudOptions options;
  options.cert_file = "/nonexistent/cert.pem";
  LocalCloud cloud(options);
  EXPECT_NE(cloud.error(), "");
  EXPECT_FALSE(cloud.devices());
}

}  // namespace
}  // namespace quillbay::testing
