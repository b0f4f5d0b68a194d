#include "signaling/outbound.hpp"

#include <utility>

#include "log/log.hpp"

namespace quillbay {

void queue_ice_candidate(const OutboundSender& sender, std::string device_id, CandidatePayload payload) {
  std::string line = "could not queue ICE candidate for " + device_id;
  if (!sender.send(OutgoingSignalingMessage::candidate(std::move(device_id), std::move(payload)))) {
    log::signaling.error(line);
  }
}

CandidateSink::CandidateSink(OutboundSender sender)
    : sender_(std::make_shared<const OutboundSender>(std::move(sender))) {}

void CandidateSink::operator()(std::string device_id, CandidatePayload payload) const {
  queue_ice_candidate(*sender_, std::move(device_id), std::move(payload));
}

CandidateSink make_candidate_sink(const OutboundSender& sender) { return CandidateSink(sender.clone()); }

}  // namespace quillbay
