#include "signaling/protocol.hpp"

#include <array>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "http/authentication.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/encoding.hpp"

namespace quillbay {

namespace {

json::Ordered nullable(const std::optional<std::string>& value) {
  return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

json::Ordered candidate_json(const CandidatePayload& payload) {
  json::Ordered object = json::Ordered::object();
  object["candidate"] = payload.candidate;
  object["sdpMid"] = nullable(payload.sdp_mid);
  object["sdpMlineIndex"] = payload.sdp_mline_index ? json::Ordered(*payload.sdp_mline_index) : json::Ordered(nullptr);
  object["usernameFragment"] = nullable(payload.username_fragment);
  return object;
}

json::Expected<CandidatePayload> read_candidate_payload(const json::Value& value) {
  CandidatePayload payload;
  auto read =
      json::read_struct(value, "struct CandidatePayload",
                        {json::field("candidate", payload.candidate), json::optional_field("sdpMid", payload.sdp_mid),
                         json::optional_field("sdpMlineIndex", payload.sdp_mline_index),
                         json::optional_field("usernameFragment", payload.username_fragment)});
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return payload;
}

json::Expected<SignalingServerMessage> read_server_message(json::Value value) {
  auto tagged = json::split_tag(std::move(value), "type", "internally tagged enum SignalingServerMessage");
  if (!tagged) {
    return std::unexpected(std::move(tagged.error()));
  }
  const std::string& tag = tagged->tag;
  const json::Value& rest = tagged->rest;
  // Reads the variant's members into `message` before it is moved out.
  auto read = [&rest](std::string_view expecting, auto message, auto fields) -> json::Expected<SignalingServerMessage> {
    auto members = json::read_struct(rest, expecting, fields(message));
    if (!members) {
      return std::unexpected(std::move(members.error()));
    }
    return SignalingServerMessage{std::move(message)};
  };
  if (tag == "registered") {
    return SignalingServerMessage{SignalingServerMessage::Registered{}};
  }
  using Fields = std::vector<json::Field>;
  if (tag == "error") {
    return read("struct variant SignalingServerMessage::Error", SignalingServerMessage::Error{},
                [](auto& m) { return Fields{json::field("message", m.message)}; });
  }
  if (tag == "online-peer-list") {
    return read("struct variant SignalingServerMessage::OnlinePeerList", SignalingServerMessage::OnlinePeerList{},
                [](auto& m) { return Fields{json::list_field("peers", m.peers, read_online_device)}; });
  }
  if (tag == "offer") {
    return read("struct variant SignalingServerMessage::Offer", SignalingServerMessage::Offer{}, [](auto& m) {
      return Fields{json::field("from", m.from), json::field("payload", m.payload)};
    });
  }
  if (tag == "answer") {
    return read("struct variant SignalingServerMessage::Answer", SignalingServerMessage::Answer{}, [](auto& m) {
      return Fields{json::field("from", m.from), json::field("payload", m.payload)};
    });
  }
  if (tag == "candidate") {
    return read("struct variant SignalingServerMessage::Candidate", SignalingServerMessage::Candidate{}, [](auto& m) {
      return Fields{json::field("from", m.from), json::value_field("payload", m.payload, read_candidate_payload)};
    });
  }
  return SignalingServerMessage{SignalingServerMessage::Unknown{}};
}

}  // namespace

std::string_view OutgoingSignalingMessage::type() const {
  static constexpr std::array<std::string_view, 3> names{"offer", "answer", "candidate"};
  return names[value.index()];
}

const std::string& OutgoingSignalingMessage::to() const {
  return std::visit([](const auto& message) -> const std::string& { return message.to; }, value);
}

const std::string& SignalingSessionOutcome::message() const {
  static const std::string none;
  const auto* failed = std::get_if<Failed>(&value);
  return failed ? failed->message : none;
}

std::string registration_text(std::string_view device_id, std::uint64_t timestamp, std::string_view nonce) {
  std::string text = "register:";
  text.append(device_id);
  text += ':';
  text += std::to_string(timestamp);
  text += ':';
  text.append(nonce);
  return text;
}

Result<RegistrationMessage> build_registration_message_at(std::string_view device_id,
                                                          const Ed25519PrivateKey& signing_key,
                                                          std::chrono::system_clock::duration since_epoch) {
  using namespace std::chrono;
  if (since_epoch < system_clock::duration::zero()) {
    return failure("Could not determine the current system time: the clock reads " +
                   std::to_string(duration_cast<milliseconds>(-since_epoch).count()) + " ms before the Unix epoch");
  }
  const auto millis = unix_millis(since_epoch);
  if (!millis) {
    return failure(
        "The current timestamp is too large: " + std::to_string(duration_cast<seconds>(since_epoch).count()) +
        " seconds do not fit in 64 bits as milliseconds");
  }
  RegistrationMessage message;
  message.device_id = std::string(device_id);
  message.timestamp = *millis;
  thread_local boost::uuids::random_generator uuids;
  message.nonce = boost::uuids::to_string(uuids());
  const auto signature = signing_key.sign(registration_text(message.device_id, message.timestamp, message.nonce));
  message.signature = text::to_base64(signature);
  return message;
}

Result<RegistrationMessage> build_registration_message(std::string_view device_id,
                                                       const Ed25519PrivateKey& signing_key) {
  return build_registration_message_at(device_id, signing_key, std::chrono::system_clock::now().time_since_epoch());
}

Result<std::string> serialize_registration_message(const RegistrationMessage& message) {
  json::Ordered object = json::Ordered::object();
  object["type"] = message.type;
  object["deviceId"] = message.device_id;
  object["timestamp"] = message.timestamp;
  object["nonce"] = message.nonce;
  object["signature"] = message.signature;
  return json::write(object, json::Layout::compact);
}

Result<std::string> serialize_outgoing_signaling_message(const OutgoingSignalingMessage& message) {
  json::Ordered object = json::Ordered::object();
  object["type"] = std::string(message.type());
  object["to"] = message.to();
  std::visit(
      [&object](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, OutgoingSignalingMessage::Candidate>) {
          object["payload"] = candidate_json(kind.payload);
        } else {
          object["payload"] = kind.sdp;
        }
      },
      message.value);
  return json::write(object, json::Layout::compact);
}

Result<SignalingServerMessage> deserialize_signaling_server_message(std::string_view text) {
  return json::read_text(text, read_server_message);
}

SignalingSessionOutcome describe_signaling_close(const std::optional<SignalingCloseFrame>& close,
                                                 std::string_view context) {
  if (!close) {
    return SignalingSessionOutcome::failed("The signaling server closed the connection " + std::string(context) + ".");
  }
  if (close->code == revoked_close_code) {
    return SignalingSessionOutcome::revoked();
  }
  return SignalingSessionOutcome::failed("The signaling server closed the connection " + std::string(context) +
                                         ": code " + std::to_string(close->code) + ", " + close->reason);
}

std::string format_registration_failure(std::string_view message) {
  return "Signaling registration failed: " + std::string(message);
}

}  // namespace quillbay
