/*
 * Tests the ICE server response reader and the cache freshness rule without a network. The reader
 * must accept extra and unknown fields, default a missing username or credential to empty, and
 * hold the full unsigned 64-bit expiry. Each refusal must report a position (" at line ") and a
 * specific fault. Freshness compares the current time with the expiry minus
 * ICE_SERVER_REFRESH_MARGIN.
 */
#include <gtest/gtest.h>

#include "ice_servers/client.hpp"
#include "ice_servers/provider.hpp"

namespace quillbay::testing {
namespace {

TEST(IceServerResponseReader, ReadsEntriesWithDefaults) {
  // Whitespace around the document, the unknown "extra" object, a null unknown field "note" and
  // the largest 64-bit expiry must all be accepted.
  auto response = deserialize_ice_server_response(R"( {"extra":{"x":[1]},"iceServers":[
      {"urls":["stun:127.0.0.1:3478"]},
      {"urls":["turn:127.0.0.1:3478?transport=udp","turns:h:5349"],"username":"123:dev","credential":"c2VjcmV0","note":null},
      {"urls":[]}],
      "expiresAt":18446744073709551615} )");
  ASSERT_TRUE(response.has_value()) << response.error();
  ASSERT_EQ(response->ice_servers.size(), 3u);
  EXPECT_EQ(response->ice_servers[0], (IceServerEntry{{"stun:127.0.0.1:3478"}, "", ""}));
  EXPECT_EQ(response->ice_servers[1],
            (IceServerEntry{{"turn:127.0.0.1:3478?transport=udp", "turns:h:5349"}, "123:dev", "c2VjcmV0"}));
  EXPECT_TRUE(response->ice_servers[2].urls.empty());
  EXPECT_EQ(response->expires_at, 18446744073709551615u);
}

TEST(IceServerResponseReader, RefusesInvalidAnswers) {
  // A present username must be a string: null is refused, though leaving the field out is fine.
  // The last two rows refuse an empty input and a top-level array.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"expiresAt":1})", "missing field `iceServers`"},
      {R"({"iceServers":[]})", "missing field `expiresAt`"},
      {R"({"iceServers":[{}],"expiresAt":1})", "missing field `urls`"},
      {R"({"iceServers":[{"urls":"stun:x"}],"expiresAt":1})", "invalid type"},
      {R"({"iceServers":[{"urls":[null]}],"expiresAt":1})", "invalid type"},
      {R"({"iceServers":[{"urls":[],"username":null}],"expiresAt":1})", "invalid type: null"},
      {R"({"iceServers":[{"urls":[],"credential":5}],"expiresAt":1})", "invalid type"},
      {R"({"iceServers":{},"expiresAt":1})", "invalid type"},
      {R"({"iceServers":[],"expiresAt":-1})", "invalid value"},
      {R"({"iceServers":[],"expiresAt":1.5})", "invalid type"},
      {R"({"iceServers":[],"expiresAt":18446744073709551616})", "expiresAt"},
      {R"({"iceServers":[],"expiresAt":"1"})", "invalid type"},
      {R"({"iceServers":[],"expiresAt":1,"expiresAt":2})", "duplicate field `expiresAt`"},
      {R"({"iceServers":[],"expiresAt":1} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"[]", "invalid length 0"},
  };
  // The row whose fault is just "expiresAt" checks only the position marker, because that
  // overflow's wording is not pinned.
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto response = deserialize_ice_server_response(text);
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().find(" at line "), std::string::npos) << response.error();
    if (std::string_view(fault) != "expiresAt") {
      EXPECT_NE(response.error().find(fault), std::string::npos) << response.error();
    }
  }
}

TEST(IceServerCacheFreshness, UsedUntilTheMarginBeforeExpiry) {
  struct Case {
    std::uint64_t now, expires_at;
    bool fresh;
  };
  // Fresh only while now is strictly below expires_at minus the margin. With now 0 and expiry
  // exactly the margin, the list is stale. One millisecond more makes it fresh. With an expiry of
  // 1000 plus the margin, now 999 is fresh and now 1000 is not.
  const Case cases[] = {
      {0, ICE_SERVER_REFRESH_MARGIN, false},
      {0, ICE_SERVER_REFRESH_MARGIN + 1, true},
      {1000, 1000 + ICE_SERVER_REFRESH_MARGIN, false},
      {999, 1000 + ICE_SERVER_REFRESH_MARGIN, true},
      // The subtraction stops at zero: an expiry below the margin is never fresh.
      {0, 5, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_servers_fresh(c.now, c.expires_at), c.fresh) << c.now << " " << c.expires_at;
  }
}

}  // namespace
}  // namespace quillbay::testing
