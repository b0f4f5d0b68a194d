#pragma once

// The short tasks that hand one relayed offer, answer or candidate to the
// peer-connection manager.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "signaling/outbound.hpp"
#include "signaling/protocol.hpp"

namespace quillbay {

// What the relay tasks need of the peer-connection manager.
class RelayTarget {
 public:
  virtual ~RelayTarget() = default;

  // The SDP text of the local answer, or why the offer was refused.
  virtual boost::asio::awaitable<Result<std::string>> accept_offer(std::string device_id, std::string sdp,
                                                                   CandidateSink sink) = 0;
  virtual boost::asio::awaitable<VoidResult> accept_answer(std::string device_id, std::string sdp) = 0;
  virtual boost::asio::awaitable<VoidResult> add_remote_candidate(std::string device_id, CandidatePayload payload) = 0;
};

// Accepts the offer with a sink over `sender`'s queue and queues the answer
// on that same queue.
boost::asio::awaitable<void> run_offer_task(std::string from, std::string sdp, OutboundSender sender,
                                            std::shared_ptr<RelayTarget> manager);
boost::asio::awaitable<void> run_answer_task(std::string from, std::string sdp, std::shared_ptr<RelayTarget> manager);
boost::asio::awaitable<void> run_candidate_task(std::string from, CandidatePayload payload,
                                                std::shared_ptr<RelayTarget> manager);

}  // namespace quillbay
