// The signaling server's text frames against the record rules: the same
// acceptance and values, any other "type" read as unknown, and error texts
// that end with a position inside the frame.

#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/reference_records.hpp"
#include "signaling/protocol.hpp"

namespace quillbay::fuzz {
namespace {

// The reference rule for server frames, built once in a static and shared by all runs.
const Rule& server_message_rule() {
  // The lambda is invoked immediately, so the text and platform sub-rules are made once and shared
  // by every variant that uses them.
  static const RulePtr rule = [] {
    const auto text = string_rule();
    const auto platform = one_of("enum Platform", {"windows", "linux", "macos"});
    const auto device = record("struct OnlineDevice",
                               {required("deviceId", text), required("name", text), required("platform", platform)});
    const auto candidate =
        record("struct CandidatePayload", {required("candidate", text), optional("sdpMid", text),
                                           optional("sdpMlineIndex", u16_rule()), optional("usernameFragment", text)});
    // The tag list and the variant list are parallel. "registered" pairs with nullptr, so that
    // frame is checked with no fields of its own beyond the tag.
    return tagged(
        "internally tagged enum SignalingServerMessage",
        {"registered", "error", "online-peer-list", "offer", "answer", "candidate"},
        {nullptr, record("struct variant SignalingServerMessage::Error", {required("message", text)}),
         record("struct variant SignalingServerMessage::OnlinePeerList", {required("peers", sequence_of(device))}),
         record("struct variant SignalingServerMessage::Offer", {required("from", text), required("payload", text)}),
         record("struct variant SignalingServerMessage::Answer", {required("from", text), required("payload", text)}),
         record("struct variant SignalingServerMessage::Candidate",
                {required("from", text), required("payload", candidate)})},
        true);
  }();
  return *rule;
}

// An empty optional becomes JSON null and a present one becomes its value. The candidate fields
// below therefore always appear, null when absent.
json::Ordered nullable(const auto& value) { return value ? json::Ordered(*value) : json::Ordered(nullptr); }

json::Ordered canonical(const SignalingServerMessage& message) {
  using M = SignalingServerMessage;
  // Turns whichever alternative was read into JSON shaped like the rule's value. The wire key
  // names and the "type" tag are restored, so the two can be compared whole.
  return std::visit(
      [](const auto& m) -> json::Ordered {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Registered>) {
          return {{"type", "registered"}};
        } else if constexpr (std::is_same_v<T, M::Error>) {
          return {{"type", "error"}, {"message", m.message}};
        } else if constexpr (std::is_same_v<T, M::OnlinePeerList>) {
          json::Ordered peers = json::Ordered::array();
          for (const auto& p : m.peers) {
            // Each peer is rebuilt under its wire names, with the platform enum written back as
            // its text.
            peers.push_back({{"deviceId", p.device_id}, {"name", p.name}, {"platform", platform_text(p.platform)}});
          }
          return {{"type", "online-peer-list"}, {"peers", peers}};
        } else if constexpr (std::is_same_v<T, M::Offer>) {
          return {{"type", "offer"}, {"from", m.from}, {"payload", m.payload}};
        } else if constexpr (std::is_same_v<T, M::Answer>) {
          return {{"type", "answer"}, {"from", m.from}, {"payload", m.payload}};
        } else if constexpr (std::is_same_v<T, M::Candidate>) {
          // The three optional payload fields are always emitted, so an absent sdpMid compares as
          // null rather than as a missing key.
          return {{"type", "candidate"},
                  {"from", m.from},
                  {"payload",
                   {{"candidate", m.payload.candidate},
                    {"sdpMid", nullable(m.payload.sdp_mid)},
                    {"sdpMlineIndex", nullable(m.payload.sdp_mline_index)},
                    {"usernameFragment", nullable(m.payload.username_fragment)}}}};
        } else {
          // Any alternative not matched above becomes this marker object. A frame read as that
          // alternative is then compared against it.
          return {{"unknown", true}};
        }
      },
      message.value);
}

}  // namespace

QB_FUZZ_TARGET(text) {
  const auto reference = check_text(text, server_message_rule());
  const auto message = deserialize_signaling_server_message(text);
  // A success compares the canonical value, and a failure compares only the reader's error text.
  expect_same(text, reference, message ? std::optional(canonical(*message)) : std::nullopt,
              message ? std::nullopt : std::optional(message.error()), true);
}

}  // namespace quillbay::fuzz
