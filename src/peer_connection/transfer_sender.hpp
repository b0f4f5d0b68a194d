#pragma once

#include <chrono>
#include <functional>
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
#include "peer_connection/transfer_timings.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"

namespace quillbay {

// Least time between two progress events of one transfer.
inline constexpr std::chrono::milliseconds PROGRESS_EVENT_INTERVAL{100};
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

  // What the caller does when a transfer has stood still for the progress
  // limit while the peer was heard from: what was sent may be stuck behind
  // a peer that takes nothing, so only an end of the connection frees the
  // channel.
  using StallHandler = std::function<boost::asio::awaitable<void>()>;

  explicit TransferSender(EventBus events, TransferTimings timings = {});

  // Sends the file at `path` to the peer over `channel` and answers the
  // transfer id once the peer has acknowledged it. A file that cannot be
  // read to its end after "start" has gone out is abandoned with "error",
  // so that the peer drops its part. A transfer that stands still for the
  // progress limit fails; `on_stall` runs first (without one the channel
  // is closed).
  boost::asio::awaitable<Result<std::string>> transfer_file(std::string peer_device_id,
                                                            std::shared_ptr<DataChannel> channel, std::string path,
                                                            StallHandler on_stall = {});

  // Sends one control message as a text message.
  boost::asio::awaitable<VoidResult> send_message(std::string peer_device_id, DataChannel& channel,
                                                  const TransferMessage& message);

  // Ends the wait of the transfer with this id, if one waits.
  boost::asio::awaitable<void> acknowledge(std::string transfer_id);

  const EventBus& events() const { return events_; }
  const std::shared_ptr<PendingAcknowledgements>& pending_acknowledgements() const { return pending_acknowledgements_; }

 private:
  // How a wait of one transfer ended: its outcome, or the progress limit.
  struct Waited {
    VoidResult outcome;
    bool stalled = false;
  };
  // The wait for "acknowledged" once "complete" has been queued: bounded by
  // the progress limit until "complete" has reached the peer, then by the
  // acknowledgement time-out.
  boost::asio::awaitable<Waited> wait_for_acknowledgement(const std::string& transfer_id, const DataChannel& channel,
                                                          OneshotReceiver<std::monostate> acknowledgement);

  EventBus events_;
  std::shared_ptr<PendingAcknowledgements> pending_acknowledgements_;
  TransferTimings timings_;
};

}  // namespace quillbay
