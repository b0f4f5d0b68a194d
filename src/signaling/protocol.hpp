#pragma once

// The JSON objects of the signaling session's text frames, and the texts
// that describe how a session ended.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "events/signaling_state.hpp"
#include "records/records.hpp"

namespace quillbay {

// The signed first frame of every session.
struct RegistrationMessage {
  std::string type = "register";
  std::string device_id;
  std::uint64_t timestamp = 0;  // Unix milliseconds
  std::string nonce;            // UUID v4
  std::string signature;        // Base64 Ed25519 signature of the registration text

  friend bool operator==(const RegistrationMessage&, const RegistrationMessage&) = default;
};

// One ICE candidate, in both directions.
struct CandidatePayload {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const CandidatePayload&, const CandidatePayload&) = default;
};

// A relay frame that the device sends; also the item of the outbound queue.
struct OutgoingSignalingMessage {
  struct Offer {
    std::string to;
    std::string sdp;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Answer {
    std::string to;
    std::string sdp;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Candidate {
    std::string to;
    CandidatePayload payload;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  std::variant<Offer, Answer, Candidate> value;

  static OutgoingSignalingMessage offer(std::string to, std::string sdp) {
    return {Offer{std::move(to), std::move(sdp)}};
  }
  static OutgoingSignalingMessage answer(std::string to, std::string sdp) {
    return {Answer{std::move(to), std::move(sdp)}};
  }
  static OutgoingSignalingMessage candidate(std::string to, CandidatePayload payload) {
    return {Candidate{std::move(to), std::move(payload)}};
  }
  // "offer", "answer" or "candidate".
  std::string_view type() const;
  const std::string& to() const;

  friend bool operator==(const OutgoingSignalingMessage&, const OutgoingSignalingMessage&) = default;
};

// A message from the server, tagged by its "type".
struct SignalingServerMessage {
  struct Registered {
    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct OnlinePeerList {
    std::vector<OnlineDevice> peers;
    friend bool operator==(const OnlinePeerList&, const OnlinePeerList&) = default;
  };
  struct Offer {
    std::string from;
    std::string payload;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Answer {
    std::string from;
    std::string payload;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Candidate {
    std::string from;
    CandidatePayload payload;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Registered, Error, OnlinePeerList, Offer, Answer, Candidate, Unknown> value;

  friend bool operator==(const SignalingServerMessage&, const SignalingServerMessage&) = default;
};

// How one signaling session ended.
struct SignalingSessionOutcome {
  struct Revoked {
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Revoked, Failed> value;

  static SignalingSessionOutcome revoked() { return {Revoked{}}; }
  static SignalingSessionOutcome failed(std::string message) { return {Failed{std::move(message)}}; }
  bool is_revoked() const { return std::holds_alternative<Revoked>(value); }
  // The message of a failed outcome; empty for a revocation.
  const std::string& message() const;

  friend bool operator==(const SignalingSessionOutcome&, const SignalingSessionOutcome&) = default;
};

// The close code by which the server revokes a device.
inline constexpr std::uint16_t revoked_close_code = 4003;

// The content of a received Close frame.
struct SignalingCloseFrame {
  std::uint16_t code = 0;
  std::string reason;
  bool operator==(const SignalingCloseFrame&) const = default;
};

// A registration signed with `signing_key` (Ed25519), with the current time
// and a fresh nonce.
Result<RegistrationMessage> build_registration_message(std::string_view device_id,
                                                       const Ed25519PrivateKey& signing_key);
// The same at a given time since the Unix epoch (negative: before it).
Result<RegistrationMessage> build_registration_message_at(std::string_view device_id,
                                                          const Ed25519PrivateKey& signing_key,
                                                          std::chrono::system_clock::duration since_epoch);

// "register:{device id}:{timestamp}:{nonce}"
std::string registration_text(std::string_view device_id, std::uint64_t timestamp, std::string_view nonce);

// Compact JSON with the members in the order of the records.
Result<std::string> serialize_registration_message(const RegistrationMessage& message);
Result<std::string> serialize_outgoing_signaling_message(const OutgoingSignalingMessage& message);

// Reads one received text frame; fails with the reader's error text.
Result<SignalingServerMessage> deserialize_signaling_server_message(std::string_view text);

// `close` is nullopt for a Close frame without a code; `context` is
// "before registration" or "after registration".
SignalingSessionOutcome describe_signaling_close(const std::optional<SignalingCloseFrame>& close,
                                                 std::string_view context);

std::string format_registration_failure(std::string_view message);

// signaling_state_name comes with SignalingState (events/signaling_state.hpp).

}  // namespace quillbay
