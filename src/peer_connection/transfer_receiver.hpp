#pragma once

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
#include "peer_connection/sha256_stream.hpp"
#include "peer_connection/transfer_io.hpp"
#include "peer_connection/transfer_message.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "settings/store.hpp"

namespace quillbay {

// Why an incoming transfer failed whose connection closed or was disconnected.
inline constexpr std::string_view transfer_abandoned_message = "The connection closed before the file was complete.";

// Received bytes are written in batches of this size, each in the
// background while the next one fills: two batches per transfer at most.
inline constexpr std::size_t write_batch_size = 16 * TRANSFER_CHUNK_SIZE;

// Space promised to incoming files while they are written: what each has
// yet to write, per file system. A start is measured against the free space
// less every promise on its file system, and takes its own promise in the
// same step, so that two starts never count on the same space.
class SpacePromises {
 public:
  class Promise;

  // The space left for a new file at `folder` and, when `size` fits in it,
  // the promise of `size` bytes there (empty otherwise). Fails when the free
  // space cannot be read. Blocking.
  struct Measured {
    std::uint64_t available = 0;
    std::unique_ptr<Promise> promise;
  };
  Result<Measured> promise_if_fits(const std::filesystem::path& folder, std::uint64_t size);

 private:
  struct Ledger {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::uint64_t> promised;  // by file system
  };
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

// One file's promise: it shrinks as the file's bytes are written, since the
// file system counts those itself, and what is left ends with it.
class SpacePromises::Promise {
 public:
  Promise(std::shared_ptr<Ledger> ledger, std::uint64_t file_system, std::uint64_t bytes)
      : ledger_(std::move(ledger)), file_system_(file_system), remaining_(bytes) {}
  ~Promise();
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // `bytes` more of the file are on the file system.
  void written(std::uint64_t bytes);

 private:
  std::shared_ptr<Ledger> ledger_;
  std::uint64_t file_system_;
  std::uint64_t remaining_;  // guarded by the ledger's mutex
};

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

// Temporary files whose removal failed (the receive folder was made
// read-only meanwhile, for instance). Each is tried again whenever a session
// ends, and a last time when the program stops or the list is dropped.
class LeftoverFiles {
 public:
  LeftoverFiles() = default;
  LeftoverFiles(const LeftoverFiles&) = delete;
  LeftoverFiles& operator=(const LeftoverFiles&) = delete;
  ~LeftoverFiles();

  void add(std::filesystem::path path);
  // Tries each one again and keeps those that still cannot be removed. Blocking.
  void retry();
  // The last try: what still cannot be removed is logged and forgotten. Blocking.
  void remove_now();
  std::vector<std::filesystem::path> paths() const;

 private:
  // Removes what it can; the rest with their error texts.
  std::vector<std::pair<std::filesystem::path, std::string>> try_all();

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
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
};

// The receiving half of file transfer: at most one incoming file per peer.
// Copies share the receive-folder cell, the map of incoming transfers and
// the bus.
class TransferReceiver {
 public:
  struct Incoming {
    AsyncMutex mutex;
    std::unordered_map<std::string, std::unique_ptr<IncomingTransfer>> transfers;
    // Abandons per peer, so that a start that an abandon overtook is not
    // inserted afterwards.
    std::unordered_map<std::string, std::uint64_t> abandons;
    SpacePromises space;
  };

  TransferReceiver(std::shared_ptr<ReceiveDirectoryCell> receive_directory, EventBus events);

  boost::asio::awaitable<void> handle_control_message(std::string peer_device_id, std::shared_ptr<DataChannel> channel,
                                                      TransferMessage message);
  boost::asio::awaitable<void> start_transfer(std::string peer_device_id, std::string transfer_id,
                                              std::string file_name, std::uint64_t file_size);
  boost::asio::awaitable<void> receive_chunk(std::string peer_device_id, std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<void> complete_transfer(std::string peer_device_id, std::shared_ptr<DataChannel> channel,
                                                 std::string transfer_id, std::string sha256);
  boost::asio::awaitable<void> fail_transfer(std::string peer_device_id, std::string transfer_id, std::string message);
  // Drops the peer's unfinished transfer, if any: reports it failed with
  // transfer_abandoned_message and removes its temporary file. Called when
  // the peer's session ends, it first tries the leftover files again.
  boost::asio::awaitable<void> abort_peer_transfer(std::string peer_device_id);

  const EventBus& events() const { return events_; }
  const std::shared_ptr<LeftoverFiles>& leftover_files() const { return leftovers_; }

 private:
  // Whether a start from the peer may go on: the count of the peer's
  // abandons at that moment, or nothing while another transfer is active.
  boost::asio::awaitable<std::optional<std::uint64_t>> admit_start(const std::string& peer_device_id,
                                                                   const std::string& transfer_id);
  // Stores the started transfer, unless another one became active or the
  // peer's transfers were abandoned since `abandons_at_start`; says whether
  // it did.
  boost::asio::awaitable<bool> store_started(const std::string& peer_device_id,
                                             std::unique_ptr<IncomingTransfer>& transfer,
                                             std::uint64_t abandons_at_start);

  std::shared_ptr<ReceiveDirectoryCell> receive_directory_;
  std::shared_ptr<Incoming> incoming_;
  std::shared_ptr<LeftoverFiles> leftovers_;
  EventBus events_;
};

// Waits for the transfer's background write, closes its file and deletes
// its temporary file; a file already gone is fine, any other failure is
// logged and the file kept in `leftovers`.
boost::asio::awaitable<void> remove_temporary_file(std::unique_ptr<IncomingTransfer> transfer,
                                                   LeftoverFiles& leftovers);

// The first free path for `name` in `folder`: the name itself, then
// "stem (1).ext", "stem (2).ext", ... A path counts as taken when its own
// metadata can be read (a link takes its name whatever it points to).
// Blocking.
std::filesystem::path choose_destination_path(const std::filesystem::path& folder, std::string_view name);

// Moves the finished temporary file to `final_path` without ever replacing
// a file: where that name has been taken meanwhile, the next free numbered
// name for `name` is used and `final_path` updated. Uses renameat2 with
// RENAME_NOREPLACE (`use_renameat2`), or link and unlink where the file
// system refuses that. The error text on failure. Blocking.
std::optional<std::string> move_into_place(const std::filesystem::path& temporary_path,
                                           std::filesystem::path& final_path, std::string_view name,
                                           bool use_renameat2 = true);

// Why an incoming file of `needed` bytes is refused where `available` bytes
// are free, or nothing when it fits. The counts are shown in binary units
// (KiB, MiB, ...) with one decimal, the needed one rounded up and the
// available one down, so that the two never read alike.
std::optional<std::string> free_space_refusal(std::string_view file_name, std::uint64_t needed,
                                              std::uint64_t available);

// Publishes the failed event of an incoming transfer.
void publish_incoming_transfer_failed(const TransferReceiver& receiver, std::string_view peer_device_id,
                                      std::string transfer_id, std::optional<std::string> file_name,
                                      std::string message);

}  // namespace quillbay
