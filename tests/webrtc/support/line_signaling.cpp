/*
 * Test signaling over newline-framed text lines. An offer or answer is its kind plus the hex of
 * its SDP, and a candidate is "cand", its m-line index and the hex of its text;
 * parse_signaling_line reads them back. make_offer and answer_offer run the description exchange.
 * RemoteCandidates holds candidates until the remote description is set, then adds them in order.
 */
#include "webrtc/support/line_signaling.hpp"

#include <cstdint>
#include <span>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/files.hpp"
#include "text/encoding.hpp"

namespace quillbay::testing {

SignalingLine parse_signaling_line(const std::string& line) {
  SignalingLine parsed;
  std::istringstream fields(line);
  fields >> parsed.kind;
  std::string hex;
  // An unknown kind leaves the other fields empty, and hex that does not decode yields an empty
  // SDP or candidate rather than an error.
  if (parsed.kind == "offer" || parsed.kind == "answer") {
    fields >> hex;
    parsed.sdp = text::from_hex(hex).value_or("");
  } else if (parsed.kind == "cand") {
    unsigned mline = 0;
    fields >> mline >> hex;
    parsed.candidate = {text::from_hex(hex).value_or(""), std::nullopt, static_cast<std::uint16_t>(mline),
                        std::nullopt};
  }
  return parsed;
}

std::string description_line(std::string_view kind, const SessionDescription& description) {
  return std::string(kind) + " " + text::to_hex(description.sdp);
}

std::string candidate_line(const IceCandidate& candidate) {
  // A candidate without an m-line index is written as index 0.
  return "cand " + std::to_string(candidate.sdp_mline_index.value_or(0)) + " " + text::to_hex(candidate.candidate);
}

void write_line(int fd, const std::string& line) {
  const std::string framed = line + "\n";
  write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()));
}

namespace {

// Sets a description just made, if it was, as the local one.
boost::asio::awaitable<Result<SessionDescription>> set_local(PeerConnection& connection,
                                                             Result<SessionDescription> description) {
  // A failed creation is passed on unchanged; only a failed set becomes a new failure.
  if (description) {
    if (auto set = co_await connection.set_local_description(*description); !set) {
      co_return failure(set.error());
    }
  }
  co_return description;
}

}  // namespace

boost::asio::awaitable<Result<SessionDescription>> make_offer(std::shared_ptr<PeerConnection> connection) {
  co_return co_await set_local(*connection, co_await connection->create_offer());
}

boost::asio::awaitable<Result<SessionDescription>> answer_offer(std::shared_ptr<PeerConnection> connection,
                                                                std::string offer_sdp) {
  auto offer = parse_session_description(SdpType::offer, offer_sdp);
  if (!offer) {
    co_return failure(offer.error());
  }
  // The offer has to be the remote description before an answer can be created from it.
  if (auto set = co_await connection->set_remote_description(*offer); !set) {
    co_return failure(set.error());
  }
  co_return co_await set_local(*connection, co_await connection->create_answer());
}

void RemoteCandidates::add(IceCandidate candidate) {
  std::lock_guard lock(mutex_);
  // Until remote_set supplies a connection, candidates wait in held_.
  if (connection_ == nullptr) {
    held_.push_back(std::move(candidate));
    return;
  }
  add_now(std::move(candidate));
}

void RemoteCandidates::remote_set(Runtime& runtime, std::shared_ptr<PeerConnection> connection) {
  std::lock_guard lock(mutex_);
  runtime_ = &runtime;
  connection_ = std::move(connection);
  // Held candidates go first, under the same lock that add takes, so none that arrive meanwhile
  // can overtake them.
  for (auto& candidate : held_) {
    add_now(std::move(candidate));
  }
  held_.clear();
}

void RemoteCandidates::add_now(IceCandidate candidate) {
  // Waits on the future, so each candidate is added before the next one and before the lock is
  // released.
  boost::asio::co_spawn(runtime_->executor(), connection_->add_ice_candidate(std::move(candidate)),
                        boost::asio::use_future)
      .get();
}

}  // namespace quillbay::testing
