#include <gtest/gtest.h>

#include "records/records.hpp"

namespace quillbay::testing {
namespace {

const DeviceIdentity sample{"dev-1", "key-1", "Desk \"PC\"", Platform::linux};

TEST(DeviceIdentityReader, AcceptsAnyOrderExtraMembersAndWhiteSpace) {
  const char* texts[] = {
      R"({"deviceId":"dev-1","deviceKeyId":"key-1","deviceName":"Desk \"PC\"","platform":"linux"})",
      "\r\n\t{ \"platform\" : \"linux\" ,\n\"deviceName\":\"Desk \\\"PC\\\"\", \"extra\": {\"a\": [1, {\"b\": null}]},"
      " \"list\": [true, 2.5], \"deviceKeyId\": \"key-1\", \"n\": null, \"deviceId\": \"dev-1\" }\n ",
  };
  for (const char* text : texts) {
    auto r = deserialize_device_identity(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, sample);
  }
}

TEST(DeviceIdentityReader, FailureTexts) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"{\n  \"deviceId\": \"a\",\n  \"deviceKeyId\": \"b\",\n  \"platform\": \"windows\"\n}",
       "missing field `deviceName` at line 5 column 1"},
      {R"({"deviceId":"a","deviceKeyId":"b","deviceName":"c","platform":"Windows"})",
       "unknown variant `Windows`, expected one of `windows`, `linux`, `macos` at line 1 column 71"},
      {R"({"deviceId":"a","deviceId":"a","deviceKeyId":"b","deviceName":"c","platform":"linux"})",
       "duplicate field `deviceId` at line 1 column 26"},
      {R"({"deviceId":5,"deviceKeyId":"b","deviceName":"c","platform":"linux"})",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"deviceId":"a","deviceKeyId":"b","deviceName":"c","platform":1})",
       "invalid type: integer `1`, expected enum Platform at line 1 column 63"},
      {"[]", "invalid length 0, expected struct DeviceIdentity with 4 elements at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct DeviceIdentity at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"deviceId\": \"a\"", "EOF while parsing an object at line 1 column 16"},
      {"{\"deviceId\" \"a\"}", "expected `:` at line 1 column 15"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_device_identity(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expected) << "text: " << c.text;
  }
}

TEST(DeviceIdentityWriter, CompactAndPrettyForms) {
  std::string compact;
  ASSERT_TRUE(serialize_device_identity(compact, sample, json::Layout::compact));
  EXPECT_EQ(compact, R"({"deviceId":"dev-1","deviceKeyId":"key-1","deviceName":"Desk \"PC\"","platform":"linux"})");

  std::string pretty = "prefix:";
  ASSERT_TRUE(serialize_device_identity(pretty, sample, json::Layout::pretty));
  EXPECT_EQ(pretty,
            "prefix:{\n"
            "  \"deviceId\": \"dev-1\",\n"
            "  \"deviceKeyId\": \"key-1\",\n"
            "  \"deviceName\": \"Desk \\\"PC\\\"\",\n"
            "  \"platform\": \"linux\"\n"
            "}");

  const DeviceIdentity unnamed{"", "", "", Platform::macos};
  std::string text;
  ASSERT_TRUE(serialize_device_identity(text, unnamed, json::Layout::pretty));
  EXPECT_EQ(*deserialize_device_identity(text), unnamed);
}

TEST(PlatformText, RoundTripsEveryValue) {
  for (Platform p : {Platform::windows, Platform::linux, Platform::macos}) {
    std::string text;
    serialize_platform_field(text, p);
    EXPECT_EQ(text, "\"" + std::string(platform_text(p)) + "\"");
    EXPECT_EQ(*deserialize_platform(text), p);
  }
  EXPECT_EQ(deserialize_platform("\"MacOS\"").error(),
            "unknown variant `MacOS`, expected one of `windows`, `linux`, `macos` at line 1 column 7");
}

TEST(ApplicationSettingsReader, EmptyAndNullMeanNoFolder) {
  for (const char* text : {"{}", R"({"receiveDirectory": null})", R"({"other": [1], "receiveDirectory": null})"}) {
    auto r = deserialize_application_settings(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ApplicationSettings{}) << text;
  }
  EXPECT_EQ(deserialize_application_settings(R"({"receiveDirectory": "a", "receiveDirectory": null})").error(),
            "duplicate field `receiveDirectory` at line 1 column 44");
  EXPECT_EQ(deserialize_application_settings(R"({"receiveDirectory": 1})").error(),
            "invalid type: integer `1`, expected a string at line 1 column 22");
}

TEST(ApplicationSettingsWriter, PrettyFormAndBackslashRoundTrip) {
  const ApplicationSettings settings{std::filesystem::path("C:\\Users\\me\\Received")};
  std::string text;
  ASSERT_TRUE(serialize_application_settings(text, settings));
  EXPECT_EQ(text, "{\n  \"receiveDirectory\": \"C:\\\\Users\\\\me\\\\Received\"\n}");
  EXPECT_EQ(*deserialize_application_settings(text), settings);

  std::string none;
  ASSERT_TRUE(serialize_application_settings(none, ApplicationSettings{}));
  EXPECT_EQ(none, "{\n  \"receiveDirectory\": null\n}");
}

TEST(ApplicationSettingsWriter, PathThatIsNotUtf8IsRefused) {
  std::string text = "kept";
  auto r = serialize_application_settings(text, ApplicationSettings{std::filesystem::path("/tmp/\xff\xfe")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(text, "kept");
}

TEST(OnlineDeviceRecord, CompactFormAndReader) {
  const OnlineDevice device{"d-2", "Läptop", Platform::windows};
  std::string text;
  ASSERT_TRUE(serialize_online_device(text, device));
  EXPECT_EQ(text, R"({"deviceId":"d-2","name":"Läptop","platform":"windows"})");

  auto v = json::parse(R"({"platform":"windows","x":1,"name":"Läptop","deviceId":"d-2"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*read_online_device(*v), device);
  auto missing = read_online_device(*json::parse(R"({"deviceId":"d","platform":"linux"})"));
  EXPECT_EQ(missing.error().message, "missing field `name`");
  EXPECT_EQ(read_online_device(*json::parse("3")).error().message,
            "invalid type: integer `3`, expected struct OnlineDevice");
}

}  // namespace
}  // namespace quillbay::testing
