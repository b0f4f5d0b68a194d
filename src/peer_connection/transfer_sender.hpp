#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "channel/data_channel.hpp"
#include "events/bus.hpp"
#include "peer_connection/transfer_message.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"

namespace quillbay {

// Least time between two progress events of one transfer.
inline constexpr std::chrono::milliseconds PROGRESS_EVENT_INTERVAL{100};
// Longest wait for "acknowledged" after "complete" has reached the peer,
// counting only the time in which the peer is heard from.
inline constexpr std::chrono::seconds ACKNOWLEDGEMENT_TIMEOUT{10};
// Why a send failed whose file was modified while it was read.
inline constexpr std::string_view file_changed_message = "The file changed while it was being sent.";

// The sending half of file transfer. Copies share the table of transfers
// that wait for an acknowledgement.
class TransferSender {
 public:
  struct PendingAcknowledgements {
    AsyncMutex mutex;
    std::unordered_map<std::string, OneshotSender<std::monostate>> waiting;
  };

  // `acknowledgement_timeout` other than the default is for tests.
  explicit TransferSender(EventBus events,
                          std::chrono::steady_clock::duration acknowledgement_timeout = ACKNOWLEDGEMENT_TIMEOUT);

  // Sends the file at `path` to the peer over `channel` and answers the
  // transfer id once the peer has acknowledged it.
  boost::asio::awaitable<Result<std::string>> transfer_file(std::string peer_device_id,
                                                            std::shared_ptr<DataChannel> channel, std::string path);

  // Sends one control message as a text message.
  boost::asio::awaitable<VoidResult> send_message(std::string peer_device_id, DataChannel& channel,
                                                  const TransferMessage& message);

  // Ends the wait of the transfer with this id, if one waits.
  boost::asio::awaitable<void> acknowledge(std::string transfer_id);

  const EventBus& events() const { return events_; }
  const std::shared_ptr<PendingAcknowledgements>& pending_acknowledgements() const { return pending_acknowledgements_; }

 private:
  // The wait for "acknowledged" once "complete" has been queued.
  boost::asio::awaitable<VoidResult> wait_for_acknowledgement(const std::string& transfer_id,
                                                              const DataChannel& channel,
                                                              OneshotReceiver<std::monostate> acknowledgement);

  EventBus events_;
  std::shared_ptr<PendingAcknowledgements> pending_acknowledgements_;
  std::chrono::steady_clock::duration acknowledgement_timeout_;
};

}  // namespace quillbay
