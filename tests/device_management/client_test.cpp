#include <gtest/gtest.h>

#include "device_management/client.hpp"

namespace quillbay::testing {
namespace {

TEST(PercentEncoding, EncodesEveryByteButUnreserved) {
  const std::pair<const char*, const char*> cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a/b c", "a%2Fb%20c"},
      {"\xc3\xa9", "%C3%A9"},
      {"%2F?#&+=:@", "%252F%3F%23%26%2B%3D%3A%40"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(percent_encode_path_segment(in), out);
  }
}

TEST(ManagedDeviceReaders, ReadsListsAndRefusesBadDevices) {
  auto list = deserialize_managed_device_list_response(R"({"devices":[
      {"deviceId":"a","name":"A","platform":"linux","lastSeenAt":17,"current":true,"extra":{"x":[]}},
      {"current":false,"platform":"windows","name":"","deviceId":"b","lastSeenAt":null},
      {"deviceId":"c","name":"C","platform":"macos","current":false}],"more":1})");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->devices.size(), 3u);
  EXPECT_EQ(list->devices[0], (ManagedDevice{"a", "A", Platform::linux, 17, true}));
  EXPECT_EQ(list->devices[1], (ManagedDevice{"b", "", Platform::windows, std::nullopt, false}));
  EXPECT_EQ(list->devices[2].last_seen_at, std::nullopt);
  EXPECT_TRUE(deserialize_managed_device_list_response(R"({"devices":[]})").value().devices.empty());

  const std::pair<const char*, const char*> bad[] = {
      {R"({"deviceId":"a","name":"A","platform":"linux"})", "missing field `current`"},
      {R"({"deviceId":"a","name":"A","platform":"linux","current":true,"lastSeenAt":-1})", "invalid value"},
      {R"({"deviceId":"a","name":"A","platform":"linux","current":true,"lastSeenAt":1.5})", "invalid type"},
      {R"({"deviceId":"a","name":"A","platform":"Windows","current":true})", "unknown variant `Windows`"},
      {R"({"deviceId":null,"name":"A","platform":"linux","current":true})", "invalid type: null"},
      {R"({"deviceId":"a","name":"A","platform":"linux","current":"yes"})", "invalid type"},
  };
  for (const auto& [device, fault] : bad) {
    SCOPED_TRACE(device);
    auto one = deserialize_managed_device_list_response(std::string(R"({"devices":[)") + device + "]}");
    ASSERT_FALSE(one.has_value());
    EXPECT_NE(one.error().find(fault), std::string::npos) << one.error();
    EXPECT_NE(one.error().find(" at line 1 column "), std::string::npos) << one.error();
  }
  EXPECT_FALSE(deserialize_managed_device_list_response(R"({"devices":{}})").has_value());
  EXPECT_FALSE(deserialize_managed_device_list_response(R"({})").has_value());
}

TEST(ManagedDeviceReaders, RenameAndRemoveAnswers) {
  EXPECT_EQ(deserialize_rename_device_response(R"({"name":"n","deviceId":"d","x":null})").value(),
            (RenameDeviceResponse{"d", "n"}));
  EXPECT_FALSE(deserialize_rename_device_response(R"({"deviceId":"d"})").has_value());
  EXPECT_EQ(deserialize_remove_devices_response(R"({"revokedDeviceIds":["b","a","b"]})").value(),
            (RemoveDevicesResponse{{"b", "a", "b"}}));
  EXPECT_FALSE(deserialize_remove_devices_response(R"({"revokedDeviceIds":"a"})").has_value());
  EXPECT_FALSE(deserialize_remove_devices_response(R"({"revokedDeviceIds":[1]})").has_value());
}

TEST(ManagedDevicePageForms, WriteAllMembersInOrder) {
  std::string out;
  ASSERT_TRUE(serialize_managed_device_list(
                  out, {{"a", "A \"1\"", Platform::macos, 5, true}, {"b", "B", Platform::linux, std::nullopt, false}})
                  .has_value());
  EXPECT_EQ(out, R"([{"deviceId":"a","name":"A \"1\"","platform":"macos","lastSeenAt":5,"current":true},)"
                 R"({"deviceId":"b","name":"B","platform":"linux","lastSeenAt":null,"current":false}])");
  out.clear();
  ASSERT_TRUE(serialize_managed_device_list(out, {}).has_value());
  EXPECT_EQ(out, "[]");
  out.clear();
  ASSERT_TRUE(serialize_rename_result(out, {"d", "n"}).has_value());
  EXPECT_EQ(out, R"({"deviceId":"d","name":"n"})");
  out.clear();
  ASSERT_TRUE(serialize_remove_result(out, {{"x", "y"}}).has_value());
  EXPECT_EQ(out, R"({"revokedDeviceIds":["x","y"]})");
}

TEST(ErrorMessages, ServerTextOrFallbackWithStatus) {
  struct Case {
    unsigned status;
    Result<std::string> body;
    std::string expected;
  };
  const std::string fallback = "Managed devices could not be retrieved.";
  const Case cases[] = {
      {403, R"({"message":"Device revoked.","code":7})", "Device revoked."},
      {400, R"({"message":""})", ""},
      {500, "", fallback + " Server status: 500 Internal Server Error"},
      {404, R"({"message":null})", fallback + " Server status: 404 Not Found"},
      {409, R"({"message":5})", fallback + " Server status: 409 Conflict"},
      {502, "<html>", fallback + " Server status: 502 Bad Gateway"},
      {599, R"({})", fallback + " Server status: 599 <unknown status code>"},
      {503, failure("could not read the response body: stream truncated"),
       fallback + " Server status: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    EXPECT_EQ(read_error_message(response, fallback), c.expected);
  }
}

}  // namespace
}  // namespace quillbay::testing
