#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "webrtc/webrtc.hpp"

// Signaling between two processes, one line a message on a pipe:
//   "offer <hex SDP>", "answer <hex SDP>", "cand <m-line index> <hex candidate line>"
namespace quillbay::testing {

// One line read. For "offer" and "answer", `sdp` holds the description's
// text; for "cand", `candidate` the candidate. What is no hexadecimal reads
// as "".
struct SignalingLine {
  std::string kind;
  std::string sdp;
  IceCandidate candidate;
};
SignalingLine parse_signaling_line(const std::string& line);

// "offer <hex>" or "answer <hex>", as `kind` says.
std::string description_line(std::string_view kind, const SessionDescription& description);
std::string candidate_line(const IceCandidate& candidate);

// Writes `line` and a newline to `fd`; a failed write is dropped (the other
// side has gone).
void write_line(int fd, const std::string& line);

// Creates an offer and sets it as the local description.
boost::asio::awaitable<Result<SessionDescription>> make_offer(std::shared_ptr<PeerConnection> connection);

// Sets `offer_sdp` as the remote description, creates the answer and sets it
// as the local one.
boost::asio::awaitable<Result<SessionDescription>> answer_offer(std::shared_ptr<PeerConnection> connection,
                                                                std::string offer_sdp);

// The remote side's candidates, held until the connection they are for has
// its remote description, then added in the order they came.
class RemoteCandidates {
 public:
  void add(IceCandidate candidate);
  // `connection` now has its remote description: adds what was held, and
  // each later candidate as it comes.
  void remote_set(Runtime& runtime, std::shared_ptr<PeerConnection> connection);

 private:
  void add_now(IceCandidate candidate);  // with mutex_ held

  std::mutex mutex_;
  Runtime* runtime_ = nullptr;
  std::shared_ptr<PeerConnection> connection_;
  std::vector<IceCandidate> held_;
};

}  // namespace quillbay::testing
