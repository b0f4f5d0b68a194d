/*
 * Tests three HTTP helpers without a network, using tables: turning a status code into text,
 * joining a base URL to an API path, and splitting an https or wss address into host, port,
 * request target and Host header value. Each row is checked on its own. A list of malformed
 * addresses must all be refused.
 */
#include <string>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/url.hpp"

namespace quillbay::testing {
namespace {

TEST(HttpStatus, RegisteredPhrasesAndUnknownCodes) {
  // A registered code gets its reason phrase. Any other code gets the placeholder after the
  // number, even when it sits in a known class such as 299 or 599.
  const std::pair<unsigned, const char*> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(format_http_status(status), text);
  }
}

TEST(ApiAddress, DropsTheBaseTrailingSlashes) {
  // However many slashes end the base, they collapse so that the path's leading slash is the only
  // separator.
  for (const char* base : {"https://api.test", "https://api.test/", "https://api.test//"}) {
    EXPECT_EQ(api_address(base, "/api/v1/devices"), "https://api.test/api/v1/devices") << base;
  }
  // A path prefix on the base is kept, and only its trailing slash is dropped.
  EXPECT_EQ(api_address("https://api.test/prefix/", "/x"), "https://api.test/prefix/x");
}

TEST(ParseUrl, SplitsAddresses) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  };
  // The expectations encode the defaults. No port means 443 and no path means "/". The Host header
  // leaves out port 443. IPv6 hosts lose their brackets but the header keeps them. The scheme
  // matches in any case, the fragment is dropped, and percent escapes stay as written.
  const Case cases[] = {
      {"https://localhost:8443/api/v1/devices", "localhost", "8443", "/api/v1/devices", "localhost:8443"},
      {"https://example.test", "example.test", "443", "/", "example.test"},
      {"HTTPS://example.test:443/a%2Fb?q=1#frag", "example.test", "443", "/a%2Fb?q=1", "example.test"},
      {"https://127.0.0.1:1/x", "127.0.0.1", "1", "/x", "127.0.0.1:1"},
      {"https://[::1]:9/x", "::1", "9", "/x", "[::1]:9"},
      {"wss://localhost:8444/api/v1/signaling", "localhost", "8444", "/api/v1/signaling", "localhost:8444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_url(c.url);
    // ASSERT ends the whole test on a failed parse, before the dereferences below could touch an
    // empty result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->host_header(), c.host_header);
  }
  // These are refused: an empty string, a missing or plain-http scheme, an empty host, a port of
  // 0, a port above 65535, a non-numeric port, userinfo, spaces, CR/LF in the target and an
  // unclosed IPv6 bracket.
  for (const char* bad :
       {"", "localhost:8443", "http://localhost/", "https://", "https://:1/", "https://a:0/", "https://a:65536/",
        "https://a:x/", "https://u@a/", "https://a b/", "https://a/b c", "https://a/\r\nX: y", "https://[::1/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quillbay::testing
