#pragma once

// The outbound queue of one signaling attempt and the candidate sink over it.

#include <memory>
#include <string>

#include "runtime/unbounded_queue.hpp"
#include "signaling/protocol.hpp"

namespace quillbay {

using OutboundSender = UnboundedSender<OutgoingSignalingMessage>;
using OutboundReceiver = UnboundedReceiver<OutgoingSignalingMessage>;

// Queues a "candidate" frame for `device_id`; a closed queue drops it and
// logs the loss.
void queue_ice_candidate(const OutboundSender& sender, std::string device_id, CandidatePayload payload);

// A shared callable that queues each local ICE candidate on the queue that was
// current when it was made. Copies share the one sender.
class CandidateSink {
 public:
  explicit CandidateSink(OutboundSender sender);

  void operator()(std::string device_id, CandidatePayload payload) const;

 private:
  std::shared_ptr<const OutboundSender> sender_;
};

// A sink over a further sender of `sender`'s queue.
CandidateSink make_candidate_sink(const OutboundSender& sender);

}  // namespace quillbay
