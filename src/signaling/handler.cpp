#include <utility>

#include "log/log.hpp"
#include "runtime/task.hpp"
#include "signaling/client.hpp"

namespace quillbay {

std::optional<std::string> handle_signaling_message(std::string_view frame, OnlineDevicesCell& online_devices,
                                                    const EventBus& event_sender,
                                                    const std::shared_ptr<RelayTarget>& manager,
                                                    const OutboundSender& relay_sender,
                                                    const boost::asio::any_io_executor& task_executor) {
  auto message = deserialize_signaling_server_message(frame);
  if (!message) {
    return "The signaling server returned an invalid message: " + message.error();
  }
  using Message = SignalingServerMessage;
  if (auto* error = std::get_if<Message::Error>(&message->value)) {
    return "The signaling server returned an error: " + error->message;
  }
  if (auto* list = std::get_if<Message::OnlinePeerList>(&message->value)) {
    if (auto replaced = replace_online_devices(online_devices, event_sender, std::move(list->peers)); !replaced) {
      log::signaling.error(replaced.error());
    }
  } else if (auto* offer = std::get_if<Message::Offer>(&message->value)) {
    spawn_task(task_executor,
               run_offer_task(std::move(offer->from), std::move(offer->payload), relay_sender.clone(), manager));
  } else if (auto* answer = std::get_if<Message::Answer>(&message->value)) {
    spawn_task(task_executor, run_answer_task(std::move(answer->from), std::move(answer->payload), manager));
  } else if (auto* candidate = std::get_if<Message::Candidate>(&message->value)) {
    spawn_task(task_executor, run_candidate_task(std::move(candidate->from), std::move(candidate->payload), manager));
  }
  return std::nullopt;
}

}  // namespace quillbay
