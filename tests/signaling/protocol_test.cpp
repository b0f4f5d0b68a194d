/*
 * Tests the signaling wire format. It covers registration messages signed with an Ed25519 key and
 * written in a fixed member order, and outgoing offer, answer and candidate frames. It also covers
 * reading server JSON into a tagged variant and the text given when the server closes the session.
 * Signatures are checked independently through OpenSSL with local base64 and verify helpers.
 * Server reading is table driven: each row gives either the expected message or fragments the
 * error must contain, and every error must carry a position.
 */
#include <regex>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "signaling/protocol.hpp"

namespace quillbay::testing {
namespace {

using Message = SignalingServerMessage;

// EVP_DecodeBlock writes whole 3-byte groups and counts padding as zero bytes, so the length is
// trimmed by one per trailing '='. For example, 88 characters ending in "==" decode to 66 bytes,
// trimmed to 64.
std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative result marks input that is not base64.
  EXPECT_GE(n, 0);
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
    --size;
  }
  out.resize(size);
  return out;
}

// Verifies with only the public half of key through OpenSSL's one-shot EdDSA verify, which takes
// no digest, and returns false if any step fails.
bool verify(const Ed25519PrivateKey& key, const std::string& text, const std::vector<std::uint8_t>& signature) {
  auto public_key = key.public_key();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  // Both objects are freed whether or not verification succeeded.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(SignalingRegistration, IsSignedAndWrittenInRecordOrder) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key);
  // The device id carries quotes, so the serialised form has to escape them.
  auto first = build_registration_message("device-\"1\"", *key);
  auto second = build_registration_message("device-\"1\"", *key);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();

  auto text = serialize_registration_message(*first);
  ASSERT_TRUE(text) << text.error();
  // Fixes the member order type, deviceId, timestamp, nonce, signature. It also requires a version
  // 4 UUID nonce in lower-case hex and an 88-character padded base64 signature, which is 64 bytes.
  const std::regex shape(
      R"(\{"type":"register","deviceId":"device-\\"1\\"","timestamp":[0-9]+,"nonce":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","signature":"[A-Za-z0-9+/]{86}=="\})");
  EXPECT_TRUE(std::regex_match(*text, shape)) << *text;
  // The serialised timestamp must be the message's own field, not a fresh clock reading.
  EXPECT_NE(text->find("\"timestamp\":" + std::to_string(first->timestamp) + ","), std::string::npos);

  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(static_cast<long long>(first->timestamp), now_ms);
  // The timestamp is wall-clock milliseconds from within the last minute.
  EXPECT_GT(static_cast<long long>(first->timestamp), now_ms - 60'000);

  // The signed text is "register", the raw device id, the timestamp and the nonce joined by
  // colons, with the quotes unescaped.
  const std::string signed_text = "register:device-\"1\":" + std::to_string(first->timestamp) + ":" + first->nonce;
  EXPECT_EQ(registration_text(first->device_id, first->timestamp, first->nonce), signed_text);
  EXPECT_TRUE(verify(*key, signed_text, base64_decode(first->signature)));
  // Appending one character must stop the same signature from verifying.
  EXPECT_FALSE(verify(*key, signed_text + "x", base64_decode(first->signature)));

  EXPECT_NE(first->nonce, second->nonce);
  // Ed25519 signing is deterministic, so differing signatures follow from the differing nonces in
  // the signed text.
  EXPECT_NE(first->signature, second->signature);
}

TEST(SignalingRegistration, TimestampIsWholeMillisecondsAndRefusesTimesBeforeTheEpoch) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key);
  using namespace std::chrono;
  // 1700000000 s plus 123999999 ns must give 1700000000123 ms, so sub-millisecond parts are
  // truncated, not rounded.
  auto message = build_registration_message_at("d", *key, seconds(1700000000) + nanoseconds(123999999));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->timestamp, 1700000000123u);

  // A time 5 ms before the epoch is refused with an error about the system time.
  auto before = build_registration_message_at("d", *key, -milliseconds(5));
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().starts_with("Could not determine the current system time: ")) << before.error();
}

// Members come out as type, to, payload with no spaces. CR, LF, quote and tab are escaped while é
// stays raw UTF-8, absent candidate fields become null, and sdpMlineIndex may reach 65535.
TEST(SignalingOutgoing, FramesAreCompactInTypeToPayloadOrder) {
  struct Case {
    OutgoingSignalingMessage message;
    std::string text;
  };
  const Case cases[] = {
      {OutgoingSignalingMessage::offer("b", "v=0\r\no=- \"x\" /\t\u00e9"),
       "{\"type\":\"offer\",\"to\":\"b\",\"payload\":\"v=0\\r\\no=- \\\"x\\\" /\\t\u00e9\"}"},
      {OutgoingSignalingMessage::answer("a", "sdp"), R"({"type":"answer","to":"a","payload":"sdp"})"},
      {OutgoingSignalingMessage::candidate("c", {"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 65535, "uf"}),
       R"({"type":"candidate","to":"c","payload":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMlineIndex":65535,"usernameFragment":"uf"}})"},
      {OutgoingSignalingMessage::candidate("c", {"cand", std::nullopt, std::nullopt, std::nullopt}),
       R"({"type":"candidate","to":"c","payload":{"candidate":"cand","sdpMid":null,"sdpMlineIndex":null,"usernameFragment":null}})"},
  };
  for (const auto& c : cases) {
    auto text = serialize_outgoing_signaling_message(c.message);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
  }
  // Payload bytes that are not valid UTF-8 make serialisation fail.
  EXPECT_FALSE(serialize_outgoing_signaling_message(OutgoingSignalingMessage::offer("b", "\xff\xfe")));
}

// A nullopt expected means reading must fail, and in_error then lists fragments the error text has
// to contain.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Message> expected;    // nullopt: an error
  std::vector<std::string> in_error;  // parts of the error text
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SignalingServerMessageRead : public ::testing::TestWithParam<ReadCase> {};

// On failure, every listed fragment must appear, and the error must also give a position through "
// at line ".
TEST_P(SignalingServerMessageRead, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  auto message = deserialize_signaling_server_message(c.text);
  if (c.expected) {
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, *c.expected);
  } else {
    // If reading unexpectedly succeeds, the message names the variant index that was read.
    ASSERT_FALSE(message) << "read as variant " << message->value.index();
    for (const auto& part : c.in_error) {
      EXPECT_NE(message.error().find(part), std::string::npos) << message.error() << " lacks " << part;
    }
    EXPECT_NE(message.error().find(" at line "), std::string::npos) << message.error();
  }
}

// A candidate line "c" with no mid or fragment, for rows where only the index varies.
CandidatePayload candidate_with_index(std::optional<std::uint16_t> index) {
  return {"c", std::nullopt, index, std::nullopt};
}

// Members may come in any order and unknown ones are ignored. The type tag is case-sensitive, and
// an unrecognised tag, even register, reads as Unknown. A repeated member fails anywhere.
// sdpMlineIndex must be a whole number from 0 to 65535, null optional fields equal absent ones,
// peer lists keep order and duplicates, and platform names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Table, SignalingServerMessageRead,
    ::testing::Values(
        ReadCase{"registered", R"({"type":"registered"})", Message{Message::Registered{}}, {}},
        ReadCase{"registered_with_members",
                 R"( {"extra":[1,{"x":null}],"type":"registered","message":5} )",
                 Message{Message::Registered{}},
                 {}},
        ReadCase{"capitalised_tag_is_unknown", R"({"type":"Registered"})", Message{Message::Unknown{}}, {}},
        ReadCase{"register_is_unknown", R"({"type":"register","deviceId":1})", Message{Message::Unknown{}}, {}},
        ReadCase{"error_with_type_last", R"({"message":"nope","type":"error"})", Message{Message::Error{"nope"}}, {}},
        ReadCase{"error_without_message", R"({"type":"error"})", std::nullopt, {"missing field `message`"}},
        ReadCase{
            "type_twice", R"({"type":"registered","type":"registered"})", std::nullopt, {"duplicate field `type`"}},
        ReadCase{"no_type", R"({"message":"x"})", std::nullopt, {"missing field `type`"}},
        ReadCase{"type_not_a_string", R"({"type":3})", std::nullopt, {"invalid type"}},
        ReadCase{"not_an_object",
                 R"("registered")",
                 std::nullopt,
                 {"expected internally tagged enum SignalingServerMessage"}},
        ReadCase{"not_json", "hello", std::nullopt, {}},
        ReadCase{"trailing_text", R"({"type":"registered"} x)", std::nullopt, {"trailing characters"}},
        ReadCase{"member_twice_in_variant",
                 R"({"type":"offer","from":"a","from":"b","payload":"s"})",
                 std::nullopt,
                 {"duplicate field `from`"}},
        ReadCase{"offer",
                 R"({"payload":"v=0","from":"a","type":"offer","to":"ignored"})",
                 Message{Message::Offer{"a", "v=0"}},
                 {}},
        ReadCase{"answer", R"({"type":"answer","from":"b","payload":"sdp"})", Message{Message::Answer{"b", "sdp"}}, {}},
        ReadCase{"offer_payload_not_a_string",
                 R"({"type":"offer","from":"a","payload":{}})",
                 std::nullopt,
                 {"invalid type"}},
        ReadCase{"candidate_only_line",
                 R"({"type":"candidate","from":"a","payload":{"candidate":"c"}})",
                 Message{Message::Candidate{"a", candidate_with_index(std::nullopt)}},
                 {}},
        ReadCase{
            "candidate_full",
            R"({"type":"candidate","from":"a","payload":{"usernameFragment":"u","sdpMlineIndex":0,"sdpMid":"m","candidate":"c","x":1}})",
            Message{Message::Candidate{"a", {"c", "m", 0, "u"}}},
            {}},
        ReadCase{
            "candidate_nulls",
            R"({"type":"candidate","from":"a","payload":{"candidate":"c","sdpMid":null,"sdpMlineIndex":null,"usernameFragment":null}})",
            Message{Message::Candidate{"a", candidate_with_index(std::nullopt)}},
            {}},
        ReadCase{"index_65535",
                 R"({"type":"candidate","from":"a","payload":{"candidate":"c","sdpMlineIndex":65535}})",
                 Message{Message::Candidate{"a", candidate_with_index(65535)}},
                 {}},
        ReadCase{"index_65536",
                 R"({"type":"candidate","from":"a","payload":{"candidate":"c","sdpMlineIndex":65536}})",
                 std::nullopt,
                 {"65536"}},
        ReadCase{"index_negative",
                 R"({"type":"candidate","from":"a","payload":{"candidate":"c","sdpMlineIndex":-1}})",
                 std::nullopt,
                 {"-1"}},
        ReadCase{"index_fraction",
                 R"({"type":"candidate","from":"a","payload":{"candidate":"c","sdpMlineIndex":0.5}})",
                 std::nullopt,
                 {"0.5"}},
        ReadCase{"candidate_without_line",
                 R"({"type":"candidate","from":"a","payload":{"sdpMid":"0"}})",
                 std::nullopt,
                 {"missing field `candidate`"}},
        ReadCase{"candidate_payload_not_object",
                 R"({"type":"candidate","from":"a","payload":"c"})",
                 std::nullopt,
                 {"expected struct CandidatePayload"}},
        ReadCase{
            "empty_peer_list", R"({"type":"online-peer-list","peers":[]})", Message{Message::OnlinePeerList{}}, {}},
        ReadCase{
            "peer_list_keeps_order_and_duplicates",
            R"({"type":"online-peer-list","peers":[{"deviceId":"b","name":"B","platform":"linux"},{"platform":"windows","name":"A","deviceId":"a","x":0},{"deviceId":"b","name":"B","platform":"linux"}]})",
            Message{Message::OnlinePeerList{
                {{"b", "B", Platform::linux}, {"a", "A", Platform::windows}, {"b", "B", Platform::linux}}}},
            {}},
        ReadCase{
            "peer_with_unknown_platform",
            R"({"type":"online-peer-list","peers":[{"deviceId":"a","name":"A","platform":"linux"},{"deviceId":"b","name":"B","platform":"Linux"}]})",
            std::nullopt,
            {"Linux"}},
        ReadCase{"peer_not_an_object",
                 R"({"type":"online-peer-list","peers":[1]})",
                 std::nullopt,
                 {"expected struct OnlineDevice"}},
        ReadCase{"peers_missing", R"({"type":"online-peer-list"})", std::nullopt, {"missing field `peers`"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Close code 4003 reads as revoked whatever its reason or context. Any other code fails with the
// context, code and reason, and an empty reason still leaves ", ". No close frame at all gives a
// sentence that ends after the context.
TEST(SignalingClose, DescribesEachKindOfClose) {
  struct Case {
    std::optional<SignalingCloseFrame> close;
    const char* context;
    SignalingSessionOutcome expected;
  };
  const Case cases[] = {
      {SignalingCloseFrame{4003, "revoked"}, "before registration", SignalingSessionOutcome::revoked()},
      {SignalingCloseFrame{4003, ""}, "after registration", SignalingSessionOutcome::revoked()},
      {SignalingCloseFrame{1000, "bye"}, "after registration",
       SignalingSessionOutcome::failed(
           "The signaling server closed the connection after registration: code 1000, bye")},
      {SignalingCloseFrame{4000, ""}, "before registration",
       SignalingSessionOutcome::failed("The signaling server closed the connection before registration: code 4000, ")},
      {std::nullopt, "before registration",
       SignalingSessionOutcome::failed("The signaling server closed the connection before registration.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_signaling_close(c.close, c.context), c.expected) << c.context;
  }
  // Registration errors get a fixed prefix ahead of the server's reason.
  EXPECT_EQ(format_registration_failure("unknown device"), "Signaling registration failed: unknown device");
}

}  // namespace
}  // namespace quillbay::testing
