#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "channel/data_channel.hpp"
#include "events/bus.hpp"
#include "peer_connection/receive_folder.hpp"
#include "peer_connection/sha256_stream.hpp"
#include "peer_connection/transfer_message.hpp"
#include "peer_connection/transfer_timings.hpp"
#include "platform/files.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "settings/store.hpp"

namespace quillbay {

// Why an incoming transfer failed whose connection closed or was disconnected.
inline constexpr std::string_view transfer_abandoned_message = "The connection closed before the file was complete.";

// Received bytes are written in batches of this size, each in the
// background while the next one fills: two batches per transfer at most.
inline constexpr std::size_t write_batch_size = 16 * TRANSFER_CHUNK_SIZE;

// The temporary file, the digest of what has been written to it and the
// space promised to the rest of it. The background writes use it one at a
// time.
struct TransferFile {
  UniqueFd fd;
  Sha256Stream hasher;
  std::unique_ptr<SpacePromises::Promise> promise;  // none where the free space is unknown
};

// How one background write ended: its buffer back, emptied, and the error
// text when it failed.
struct WriteOutcome {
  std::vector<std::uint8_t> buffer;
  std::optional<std::string> error;
};

// What the watch of one incoming transfer sees of it: each chunk taken in
// and each write finished is a move; `writing` while a write runs. `ended`
// is set by whoever ends the transfer first (its completion, its failure,
// its abandon or the watch), and only that one reports the end.
struct IncomingWatch {
  std::atomic<std::uint64_t> moves{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> ended{false};
  // The peer's channel, which tells whether the peer is heard from.
  std::weak_ptr<DataChannel> channel;

  // Whether the caller is the one that ends the transfer.
  bool claim_end() { return !ended.exchange(true); }
};

// One incoming file of one peer.
struct IncomingTransfer {
  std::string transfer_id;
  std::string file_name;  // the sanitized offered name; every event carries it
  std::filesystem::path temporary_path;
  std::filesystem::path final_path;
  std::chrono::steady_clock::time_point last_progress;
  std::shared_ptr<TransferFile> file;
  std::uint64_t expected_size = 0;
  std::uint64_t received_bytes = 0;
  // Accepted bytes not yet handed to a write, the write still running, and
  // the buffer that the next batch fills once that write is done.
  std::vector<std::uint8_t> pending;
  std::optional<OneshotReceiver<WriteOutcome>> writing;
  std::vector<std::uint8_t> spare;
  std::shared_ptr<IncomingWatch> watch = std::make_shared<IncomingWatch>();
};

// The receiving half of file transfer: at most one incoming file per peer.
// Copies share the receive-folder cell, the map of incoming transfers and
// the bus.
class TransferReceiver {
 public:
  struct Incoming {
    AsyncMutex mutex;
    std::unordered_map<std::string, std::unique_ptr<IncomingTransfer>> transfers;
    // The peers with a start under way: how many, and the peer's abandons
    // meanwhile, so that a start that an abandon overtook is not inserted
    // afterwards. A peer's entry goes with its last start, so that peers
    // whose sessions come and go leave nothing behind.
    struct Starts {
      std::size_t running = 0;
      std::uint64_t abandons = 0;
    };
    std::unordered_map<std::string, Starts> starting;
    SpacePromises space;
  };

  // Only the progress limit, the look interval and the clock of `timings`
  // are used.
  TransferReceiver(std::shared_ptr<ReceiveDirectoryCell> receive_directory, EventBus events,
                   TransferTimings timings = {});

  boost::asio::awaitable<void> handle_control_message(std::string peer_device_id, std::shared_ptr<DataChannel> channel,
                                                      TransferMessage message);
  // A transfer that starts is watched until it ends: one that stands still
  // for the progress limit while the peer is heard from over `channel`
  // (always, without one) fails, and its temporary file goes once no write
  // holds it.
  boost::asio::awaitable<void> start_transfer(std::string peer_device_id, std::string transfer_id,
                                              std::string file_name, std::uint64_t file_size,
                                              std::shared_ptr<DataChannel> channel = nullptr);
  boost::asio::awaitable<void> receive_chunk(std::string peer_device_id, std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<void> complete_transfer(std::string peer_device_id, std::shared_ptr<DataChannel> channel,
                                                 std::string transfer_id, std::string sha256);
  boost::asio::awaitable<void> fail_transfer(std::string peer_device_id, std::string transfer_id, std::string message);
  // Drops the peer's unfinished transfer, if any: reports it failed with
  // transfer_abandoned_message (followed by why the connection failed, when
  // `cause` says) and removes its temporary file. Called when the peer's
  // session ends, it first tries the leftover files again.
  boost::asio::awaitable<void> abort_peer_transfer(std::string peer_device_id, std::string cause = {});

  const EventBus& events() const { return events_; }
  const std::shared_ptr<LeftoverFiles>& leftover_files() const { return leftovers_; }
  // How many peers have a start under way.
  boost::asio::awaitable<std::size_t> peers_starting() const;

 private:
  // Whether a start from the peer may go on: the count of the peer's
  // abandons at that moment, with the start counted as under way, or
  // nothing while another transfer is active.
  boost::asio::awaitable<std::optional<std::uint64_t>> admit_start(const std::string& peer_device_id,
                                                                   const std::string& transfer_id);
  // The admitted start's file, or nothing when it was refused or could not
  // be made (each said where it happened).
  boost::asio::awaitable<std::unique_ptr<IncomingTransfer>> prepare_start(const std::string& peer_device_id,
                                                                          const std::string& transfer_id,
                                                                          const std::string& offered_name,
                                                                          std::uint64_t file_size);
  // Ends the admitted start: stores its transfer, if any, unless another
  // one became active or the peer's transfers were abandoned since
  // `abandons_at_start`; says whether it did.
  boost::asio::awaitable<bool> store_started(const std::string& peer_device_id,
                                             std::unique_ptr<IncomingTransfer>& transfer,
                                             std::uint64_t abandons_at_start);
  // Fails the transfer once it has stood still for the progress limit; a
  // task of its own, with its own copy of the receiver.
  static boost::asio::awaitable<void> watch_transfer(TransferReceiver receiver, std::string peer_device_id,
                                                     std::string transfer_id, std::string file_name,
                                                     std::shared_ptr<IncomingWatch> watch);

  std::shared_ptr<ReceiveDirectoryCell> receive_directory_;
  std::shared_ptr<Incoming> incoming_;
  std::shared_ptr<LeftoverFiles> leftovers_;
  EventBus events_;
  TransferTimings timings_;
};

// Waits for the transfer's background write, closes its file and deletes
// its temporary file; a file already gone is fine, any other failure is
// logged and the file kept in `leftovers`.
boost::asio::awaitable<void> remove_temporary_file(std::unique_ptr<IncomingTransfer> transfer,
                                                   LeftoverFiles& leftovers);

// Publishes the failed event of an incoming transfer.
void publish_incoming_transfer_failed(const TransferReceiver& receiver, std::string_view peer_device_id,
                                      std::string transfer_id, std::optional<std::string> file_name,
                                      std::string message);

}  // namespace quillbay
