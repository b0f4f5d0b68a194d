#include "signaling/relay.hpp"

#include <utility>

#include "log/log.hpp"

namespace quillbay {

boost::asio::awaitable<void> run_offer_task(std::string from, std::string sdp, OutboundSender sender,
                                            std::shared_ptr<RelayTarget> manager) {
  CandidateSink sink = make_candidate_sink(sender);
  auto answer = co_await manager->accept_offer(from, std::move(sdp), std::move(sink));
  if (!answer) {
    log::peer_connection.error_from(from, "could not accept offer from " + from + ": " + answer.error());
    co_return;
  }
  if (!sender.send(OutgoingSignalingMessage::answer(from, std::move(*answer)))) {
    log::signaling.error("could not queue answer for " + from);
  }
}

boost::asio::awaitable<void> run_answer_task(std::string from, std::string sdp, std::shared_ptr<RelayTarget> manager) {
  auto accepted = co_await manager->accept_answer(from, std::move(sdp));
  if (!accepted) {
    log::peer_connection.error_from(from, "could not accept answer from " + from + ": " + accepted.error());
  }
}

boost::asio::awaitable<void> run_candidate_task(std::string from, CandidatePayload payload,
                                                std::shared_ptr<RelayTarget> manager) {
  auto added = co_await manager->add_remote_candidate(from, std::move(payload));
  if (!added) {
    log::peer_connection.error_from(from, "could not add candidate from " + from + ": " + added.error());
  }
}

}  // namespace quillbay
