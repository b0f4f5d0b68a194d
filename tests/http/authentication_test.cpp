#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/authentication.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

using nlohmann::ordered_json;

nlohmann::json shared_vector() {
  return nlohmann::json::parse(
      testing::read_text_file(std::string(QUILLBAY_SOURCE_DIR) + "/tests/http/data/signature_vector.json"));
}

Ed25519PrivateKey vector_key() {
  auto key = Ed25519PrivateKey::from_pkcs8_pem(shared_vector().at("privateKeyPem").get<std::string>());
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// The same vector is checked by the local cloud's verifier.
TEST(SignatureVector, MatchesTheSharedVector) {
  const auto vector = shared_vector();
  const auto key = vector_key();
  const auto device_id = vector.at("deviceId").get<std::string>();
  ASSERT_FALSE(vector.at("requests").empty());
  for (const auto& r : vector.at("requests")) {
    SCOPED_TRACE(r.at("name").get<std::string>());
    const auto text = [&](const char* k) { return r.at(k).get<std::string>(); };
    std::optional<detail::BodyValue> body;
    if (!r.at("body").is_null()) {
      const ordered_json value = ordered_json::parse(r.at("body").dump());
      EXPECT_EQ(canonicalize_json(value).value(), text("canonicalBody"));
      body = detail::BodyValue(value);
    }
    EXPECT_EQ(
        string_to_sign(text("method"), text("path"), device_id, text("timestamp"), text("nonce"), text("bodySha256")),
        text("stringToSign"));
    auto signed_request =
        detail::sign_request_with(text("method"), text("path"), device_id, key, body, text("timestamp"), text("nonce"));
    ASSERT_TRUE(signed_request.has_value()) << signed_request.error();
    EXPECT_EQ(signed_request->device_id, device_id);
    EXPECT_EQ(signed_request->timestamp, text("timestamp"));
    EXPECT_EQ(signed_request->nonce, text("nonce"));
    EXPECT_EQ(signed_request->signature, text("signature"));
  }
}

TEST(CanonicalJson, Table) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"({"a":1,"aa":2,"B":3})", R"({"B":3,"a":1,"aa":2})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"null", "null"},
      {"false", "false"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {" { \"x\" : [ 1 , { \"z\" : {}, \"y\" : [ ] } ] } ", R"({"x":[1,{"y":[],"z":{}}]})"},
      // Tab escaped; slash, DEL and non-ASCII as they are; other controls as \u00xx.
      {"\"a\\tb/c\x7f\xc3\xa9\\u0001\\u001f\\b\\f\\n\\r\\\"\\\\\"",
       "\"a\\tb/c\x7f\xc3\xa9\\u0001\\u001f\\b\\f\\n\\r\\\"\\\\\""},
      // Keys are escaped like strings and ordered by their UTF-8 bytes.
      {"{\"\xc3\xa9\":1,\"z\":2,\"\\n\":3,\"\":4}", "{\"\":4,\"\\n\":3,\"z\":2,\"\xc3\xa9\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonicalize_json(ordered_json::parse(c.input)).value(), c.canonical);
    EXPECT_EQ(canonicalize_json(nlohmann::json::parse(c.input)).value(), c.canonical);
  }
}

TEST(CanonicalJson, InvalidUtf8Fails) {
  const std::string bad = "\xff";
  EXPECT_EQ(canonicalize_json(ordered_json(bad)).error().rfind("Could not canonicalize JSON value: ", 0), 0u);
  // Inside nested values the message reaches the caller unchanged.
  EXPECT_EQ(canonicalize_json(ordered_json{{"a", {1, bad}}}).error().rfind("Could not canonicalize JSON value: ", 0),
            0u);
  ordered_json with_bad_key = ordered_json::object();
  with_bad_key[bad] = 1;
  EXPECT_EQ(canonicalize_json(with_bad_key).error().rfind("Could not serialize canonical JSON key: ", 0), 0u);

  auto key = vector_key();
  EXPECT_EQ(sign_request("POST", "/x", "d", key, ordered_json{{"name", bad}})
                .error()
                .rfind("Could not canonicalize JSON value: ", 0),
            0u);
}

TEST(CanonicalJson, RenameBodyEqualsWhatIsSent) {
  for (const std::string& name :
       std::vector<std::string>{"", "  spaced  ", "Büro \"1\"\t\\/", std::string("nul\0x", 5)}) {
    const ordered_json body{{"name", name}};
    EXPECT_EQ(canonicalize_json(body).value(), json::write(body, json::Layout::compact).value());
  }
}

TEST(StringToSign, TrimsMethodAndPathOnly) {
  struct Case {
    std::string method, path, device_id, expected;
  };
  const std::string h(64, 'f');
  const Case cases[] = {
      {" get ", " /api/v1/Devices ", "id", "GET:/api/v1/Devices:id:1:n:" + h},
      // Unicode white space (EM SPACE, IDEOGRAPHIC SPACE, NEL) is trimmed as well.
      {"\u2003patch\u3000", "\u0085/p\u00a0", "id", "PATCH:/p:id:1:n:" + h},
      // The device id is neither trimmed nor escaped.
      {"POST", "/p", " a:b ", "POST:/p: a:b :1:n:" + h},
      // Inner white space and a lone invalid byte stay.
      {"g et", "/a b\xff", "id", "G ET:/a b\xff:id:1:n:" + h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_to_sign(c.method, c.path, c.device_id, "1", "n", h), c.expected);
  }
}

TEST(SignRequest, FreshValuesOfTheRightShape) {
  const auto key = vector_key();
  const auto before = current_timestamp_millis().value();
  const std::regex nonce("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> nonces;
  for (int i = 0; i < 20; ++i) {
    auto a = sign_request("GET", "/api/v1/devices", "dev", key);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->device_id, "dev");
    EXPECT_TRUE(std::regex_match(a->nonce, nonce)) << a->nonce;
    EXPECT_EQ(a->signature.size(), 88u);
    EXPECT_TRUE(a->signature.ends_with("=="));
    const auto stamp = std::stoull(a->timestamp);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, current_timestamp_millis().value());
    EXPECT_EQ(a->timestamp, std::to_string(stamp));
    nonces.insert(a->nonce);
  }
  EXPECT_EQ(nonces.size(), 20u);

  // Without a body the hash is that of the empty text; the signature verifies
  // over exactly that string.
  auto a = sign_request("get", "/api/v1/ice-servers", "dev", key).value();
  auto expected =
      detail::sign_request_with("GET", "/api/v1/ice-servers", "dev", key, std::nullopt, a.timestamp, a.nonce);
  EXPECT_EQ(a.signature, expected.value().signature);
}

TEST(SignRequest, RecordBodiesAreConvertedAndCanonicalized) {
  const auto key = vector_key();
  const std::vector<std::string> ids{"b", "a", "b"};
  auto with_vector = sign_request("POST", "/api/v1/devices/remove", "d", key, ordered_json{{"deviceIds", ids}}).value();
  auto again = detail::sign_request_with("POST", "/api/v1/devices/remove", "d", key,
                                         detail::BodyValue(ordered_json::parse(R"({"deviceIds":["b","a","b"]})")),
                                         with_vector.timestamp, with_vector.nonce);
  EXPECT_EQ(with_vector.signature, again.value().signature);

  // A failed conversion is worded as such.
  auto failed = detail::sign_request_with("POST", "/p", "d", key, detail::BodyValue(failure("no way")), "1", "n");
  EXPECT_EQ(failed.error(), "Could not serialize the authenticated request body: no way");
}

TEST(AuthenticationHeaders, AddedInOrderAfterExistingHeaders) {
  HttpRequest request{"PATCH", "https://localhost/x", {}, {}};
  request.json("{}");
  request = apply_authentication_headers(std::move(request), RequestAuthentication{"id", "12", "n", "s"});
  ASSERT_EQ(request.headers.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {{"content-type", "application/json"},
                                                          {"X-Quillbay-Device-Id", "id"},
                                                          {"X-Quillbay-Timestamp", "12"},
                                                          {"X-Quillbay-Nonce", "n"},
                                                          {"X-Quillbay-Signature", "s"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(request.headers[i].name, expected[i].first);
    EXPECT_EQ(request.headers[i].value, expected[i].second);
  }
}

}  // namespace
}  // namespace quillbay::testing
