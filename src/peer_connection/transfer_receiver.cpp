#include "peer_connection/transfer_receiver.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/progress_limit.hpp"
#include "log/log.hpp"
#include "peer_connection/file_names.hpp"
#include "peer_connection/transfer_sender.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "text/quantities.hpp"

namespace quillbay {
namespace {

// "The connection closed before the file was complete: {cause}." where the
// connection knows why it failed.
std::string abandoned_message(const std::string& cause) {
  std::string message(transfer_abandoned_message);
  if (!cause.empty() && message.ends_with('.')) {
    message.pop_back();
    message += ": " + cause + ".";
  }
  return message;
}

bool digests_match(std::string_view ours, std::string_view announced) {
  if (ours.size() != announced.size()) {
    return false;
  }
  for (std::size_t i = 0; i < ours.size(); ++i) {
    char c = announced[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != ours[i]) {
      return false;
    }
  }
  return true;
}

boost::asio::awaitable<void> delete_temporary_path(std::filesystem::path path, LeftoverFiles& leftovers) {
  if (auto error = job_error(co_await run_file_job([&path] { return delete_file(path); }))) {
    log_removal_failure(*error);
    leftovers.add(std::move(path));
  }
}

// Waits for the transfer's background write, if one runs; its error text.
boost::asio::awaitable<std::optional<std::string>> finish_write(IncomingTransfer& transfer) {
  if (!transfer.writing) {
    co_return std::nullopt;
  }
  RecvResult<WriteOutcome> outcome = std::unexpected(RecvError::closed);
  if (auto done = transfer.writing->try_receive()) {
    outcome = std::move(*done);
  } else {
    outcome = co_await transfer.writing->receive();
  }
  transfer.writing.reset();
  if (!outcome) {
    co_return std::string(background_task_failed);
  }
  transfer.spare = std::move(outcome->buffer);
  co_return std::move(outcome->error);
}

// Hands the pending bytes to a background write once the write before them
// has ended; the error text of that earlier write.
boost::asio::awaitable<std::optional<std::string>> write_pending(IncomingTransfer& transfer) {
  if (auto error = co_await finish_write(transfer)) {
    co_return error;
  }
  if (transfer.pending.empty()) {
    co_return std::nullopt;
  }
  std::vector<std::uint8_t> batch = std::exchange(transfer.pending, std::move(transfer.spare));
  transfer.pending.clear();
  transfer.pending.reserve(write_batch_size);
  transfer.watch->writing = true;
  transfer.writing = start_blocking([file = transfer.file, watch = transfer.watch, batch = std::move(batch)]() mutable {
    WriteOutcome outcome;
    outcome.error = write_all(file->fd.get(), batch);
    watch->writing = false;
    ++watch->moves;
    if (!outcome.error) {
      file->hasher.update(batch);
      if (file->promise) {
        file->promise->written(batch.size());
      }
    }
    batch.clear();
    outcome.buffer = std::move(batch);
    return outcome;
  });
  co_return std::nullopt;
}

// The destination of a transfer that starts: the receive folder, created
// when missing, the final path picked there, and the temporary file,
// created new. Fails with the line that reports why. Blocking.
struct PreparedFile {
  std::filesystem::path final_path;
  std::filesystem::path temporary_path;
  UniqueFd fd;
};

Result<PreparedFile> prepare_file(const std::filesystem::path& folder, const std::string& file_name,
                                  const std::string& transfer_id) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return failure("could not create receive directory: " + ec.message());
  }
  PreparedFile prepared;
  prepared.final_path = choose_destination_path(folder, file_name);
  prepared.temporary_path = folder / temporary_file_name(file_name, transfer_id);
  const int fd = ::open(prepared.temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return failure("could not create temporary transfer file: " + os_error_text(errno));
  }
  prepared.fd = UniqueFd(fd);
  return prepared;
}

// Takes the map's lock without a trip through the scheduler when it is free.
boost::asio::awaitable<AsyncMutex::Guard> lock_incoming(TransferReceiver::Incoming& incoming) {
  if (auto guard = incoming.mutex.try_lock()) {
    co_return std::move(*guard);
  }
  co_return co_await incoming.mutex.lock();
}

// Takes the peer's transfer out of the table if it is the one named.
boost::asio::awaitable<std::unique_ptr<IncomingTransfer>> take_incoming(TransferReceiver::Incoming& incoming,
                                                                        const std::string& peer_device_id,
                                                                        const std::string& transfer_id) {
  auto guard = co_await lock_incoming(incoming);
  auto it = incoming.transfers.find(peer_device_id);
  if (it == incoming.transfers.end() || it->second->transfer_id != transfer_id) {
    co_return nullptr;
  }
  auto transfer = std::move(it->second);
  incoming.transfers.erase(it);
  co_return transfer;
}

}  // namespace

void publish_incoming_transfer_failed(const TransferReceiver& receiver, std::string_view peer_device_id,
                                      std::string transfer_id, std::optional<std::string> file_name,
                                      std::string message) {
  publish_event(receiver.events(), FileTransferFailed{std::move(transfer_id), std::string(peer_device_id), false,
                                                      std::move(message), std::move(file_name)});
}

boost::asio::awaitable<void> remove_temporary_file(std::unique_ptr<IncomingTransfer> transfer,
                                                   LeftoverFiles& leftovers) {
  if (!transfer) {
    co_return;
  }
  try {
    co_await finish_write(*transfer);
  } catch (...) {
  }
  transfer->file->fd.reset();
  co_await delete_temporary_path(transfer->temporary_path, leftovers);
}

TransferReceiver::TransferReceiver(std::shared_ptr<ReceiveDirectoryCell> receive_directory, EventBus events,
                                   TransferTimings timings)
    : receive_directory_(std::move(receive_directory)),
      incoming_(std::make_shared<Incoming>()),
      leftovers_(std::make_shared<LeftoverFiles>()),
      events_(std::move(events)),
      timings_(std::move(timings)) {}

boost::asio::awaitable<void> TransferReceiver::handle_control_message(std::string peer_device_id,
                                                                      std::shared_ptr<DataChannel> channel,
                                                                      TransferMessage message) {
  if (auto* start = std::get_if<TransferStart>(&message)) {
    co_await start_transfer(peer_device_id, std::move(start->transfer_id), std::move(start->file_name),
                            start->file_size, std::move(channel));
  } else if (auto* complete = std::get_if<TransferComplete>(&message)) {
    co_await complete_transfer(peer_device_id, std::move(channel), std::move(complete->transfer_id),
                               std::move(complete->sha256));
  } else if (auto* error = std::get_if<TransferError>(&message)) {
    co_await fail_transfer(peer_device_id, std::move(error->transfer_id), std::move(error->message));
  } else if (auto* acknowledged = std::get_if<TransferAcknowledged>(&message)) {
    log::file_transfer.error("acknowledgement for transfer " + acknowledged->transfer_id +
                             " was routed to the receiver unexpectedly");
  }
}

boost::asio::awaitable<std::optional<std::uint64_t>> TransferReceiver::admit_start(const std::string& peer_device_id,
                                                                                   const std::string& transfer_id) {
  {
    auto guard = co_await lock_incoming(*incoming_);
    if (!incoming_->transfers.contains(peer_device_id)) {
      auto& starts = incoming_->starting[peer_device_id];
      ++starts.running;
      co_return starts.abandons;
    }
  }
  log::file_transfer.error_from(peer_device_id, "rejected transfer " + transfer_id + " from " + peer_device_id +
                                                    " because another transfer is already active");
  co_return std::nullopt;
}

boost::asio::awaitable<bool> TransferReceiver::store_started(const std::string& peer_device_id,
                                                             std::unique_ptr<IncomingTransfer>& transfer,
                                                             std::uint64_t abandons_at_start) {
  bool other_active = false;
  bool abandoned = false;
  {
    auto guard = co_await lock_incoming(*incoming_);
    auto it = incoming_->starting.find(peer_device_id);
    if (it != incoming_->starting.end()) {
      abandoned = it->second.abandons != abandons_at_start;
      if (--it->second.running == 0) {
        incoming_->starting.erase(it);
      }
    }
    if (!transfer) {
      co_return false;
    }
    other_active = !abandoned && incoming_->transfers.contains(peer_device_id);
    if (!abandoned && !other_active) {
      incoming_->transfers.emplace(peer_device_id, std::move(transfer));
      co_return true;
    }
  }
  if (other_active) {
    log::file_transfer.error_from(peer_device_id, "rejected transfer " + transfer->transfer_id + " from " +
                                                      peer_device_id + " because another transfer became active");
  } else if (abandoned) {
    log::file_transfer.error_from(peer_device_id, "dropped transfer " + transfer->transfer_id + " from " +
                                                      peer_device_id +
                                                      " because the peer's transfers were abandoned while it started");
  }
  co_return false;
}

boost::asio::awaitable<std::size_t> TransferReceiver::peers_starting() const {
  auto guard = co_await lock_incoming(*incoming_);
  co_return incoming_->starting.size();
}

boost::asio::awaitable<std::unique_ptr<IncomingTransfer>> TransferReceiver::prepare_start(
    const std::string& peer_device_id, const std::string& transfer_id, const std::string& offered_name,
    std::uint64_t file_size) {
  const std::string file_name = sanitize_file_name(offered_name);
  const auto folder = read_receive_directory(*receive_directory_);
  if (!folder) {
    log::file_transfer.error_from(peer_device_id, "could not resolve receive directory: " + folder.error());
    co_return nullptr;
  }
  // A size that the disk cannot hold, beside what the transfers in progress
  // are still to write, is refused before anything is written, rather than
  // filling the disk for every other program. Where the figure is unknown
  // the transfer goes on; space that others take meanwhile fails a write.
  auto space = co_await run_file_job([&] { return incoming_->space.promise_if_fits(*folder, file_size); });
  std::unique_ptr<SpacePromises::Promise> promise;
  if (space && *space) {
    if (auto refusal = free_space_refusal(file_name, file_size, (*space)->available)) {
      log::file_transfer.error_from(peer_device_id, *refusal);
      publish_event(events_, FileTransferStarted{transfer_id, peer_device_id, false, file_name, file_size});
      publish_incoming_transfer_failed(*this, peer_device_id, transfer_id, file_name, std::move(*refusal));
      co_return nullptr;
    }
    promise = std::move((*space)->promise);
  }
  auto prepared = co_await run_file_job([&] { return prepare_file(*folder, file_name, transfer_id); });
  if (!prepared) {
    log::file_transfer.error_from(peer_device_id, "could not create receive directory: " + prepared.error());
    co_return nullptr;
  }
  if (!*prepared) {
    log::file_transfer.error_from(peer_device_id, prepared->error());
    co_return nullptr;
  }

  auto transfer = std::make_unique<IncomingTransfer>();
  transfer->transfer_id = transfer_id;
  transfer->file_name = file_name;
  transfer->temporary_path = std::move((*prepared)->temporary_path);
  transfer->final_path = std::move((*prepared)->final_path);
  transfer->last_progress = std::chrono::steady_clock::now();
  transfer->file = std::make_shared<TransferFile>();
  transfer->file->fd = std::move((*prepared)->fd);
  transfer->file->promise = std::move(promise);
  transfer->expected_size = file_size;
  co_return transfer;
}

boost::asio::awaitable<void> TransferReceiver::start_transfer(std::string peer_device_id, std::string transfer_id,
                                                              std::string offered_name, std::uint64_t file_size,
                                                              std::shared_ptr<DataChannel> channel) {
  const auto abandons_at_start = co_await admit_start(peer_device_id, transfer_id);
  if (!abandons_at_start) {
    co_return;
  }
  // Every admitted start ends in store_started, made or not, so that the
  // peer's entry among the starts goes with it.
  auto transfer = co_await prepare_start(peer_device_id, transfer_id, offered_name, file_size);
  std::string file_name = transfer ? transfer->file_name : std::string();
  std::shared_ptr<IncomingWatch> watch;
  if (transfer) {
    watch = transfer->watch;
    watch->channel = channel;
  }
  if (!co_await store_started(peer_device_id, transfer, *abandons_at_start)) {
    co_await remove_temporary_file(std::move(transfer), *leftovers_);
    co_return;
  }
  publish_event(events_, FileTransferStarted{transfer_id, peer_device_id, false, file_name, file_size});
  spawn_task(co_await boost::asio::this_coro::executor,
             watch_transfer(*this, peer_device_id, std::move(transfer_id), std::move(file_name), std::move(watch)));
}

boost::asio::awaitable<void> TransferReceiver::watch_transfer(TransferReceiver receiver, std::string peer_device_id,
                                                              std::string transfer_id, std::string file_name,
                                                              std::shared_ptr<IncomingWatch> watch) {
  ProgressLimit limit(receiver.timings_.progress_limit, receiver.timings_.now());
  std::uint64_t seen = 0;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(receiver.timings_.look_interval);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (watch->ended) {
      co_return;
    }
    const auto now = receiver.timings_.now();
    if (const std::uint64_t moves = watch->moves.load(); moves != seen) {
      seen = moves;
      limit.moved(now);
    } else {
      const auto channel = watch->channel.lock();
      limit.look(now, channel && channel->peer_silent());
    }
    if (limit.expired()) {
      break;
    }
  }
  const bool writing = watch->writing.load();
  if (!watch->claim_end()) {
    co_return;
  }
  const std::string duration =
      text::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(receiver.timings_.progress_limit));
  const std::string message = "Transfer " + transfer_id + " stopped: " +
                              (writing ? "the file could not be written for " + duration
                                       : "no data came from " + peer_device_id + " for " + duration);
  // Told at once: a write that hangs holds the transfer, and the lock of
  // the incoming transfers with it, until it ends.
  log::file_transfer.error_from(peer_device_id, message);
  publish_incoming_transfer_failed(receiver, peer_device_id, transfer_id, std::move(file_name), message);
  auto transfer = co_await take_incoming(*receiver.incoming_, peer_device_id, transfer_id);
  if (transfer && transfer->watch == watch) {
    co_await remove_temporary_file(std::move(transfer), *receiver.leftovers_);
  }
}

boost::asio::awaitable<void> TransferReceiver::receive_chunk(std::string peer_device_id,
                                                             std::vector<std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  bool no_transfer = false;
  std::optional<FileTransferProgress> progress;
  std::optional<std::string> failure_message;
  std::unique_ptr<IncomingTransfer> failed;
  std::unique_ptr<IncomingTransfer> given_up;
  std::shared_ptr<IncomingWatch> watch;
  {
    auto guard = co_await lock_incoming(*incoming_);
    auto it = incoming_->transfers.find(peer_device_id);
    if (it == incoming_->transfers.end()) {
      no_transfer = true;
    } else if (it->second->watch->ended) {
      // Its watch failed it and waits for this lock to take it out.
      given_up = std::move(it->second);
      incoming_->transfers.erase(it);
    } else {
      IncomingTransfer& transfer = *it->second;
      watch = transfer.watch;
      ++watch->moves;
      if (transfer.received_bytes + n > transfer.expected_size || transfer.received_bytes + n < n) {
        failure_message = "Transfer " + transfer.transfer_id + " exceeded its expected size of " +
                          std::to_string(transfer.expected_size) + " bytes";
      } else {
        // A failed background write of earlier bytes fails this chunk.
        std::optional<std::string> write_error;
        transfer.pending.insert(transfer.pending.end(), bytes.begin(), bytes.end());
        if (transfer.pending.size() >= write_batch_size) {
          try {
            write_error = co_await write_pending(transfer);
          } catch (...) {
            write_error = std::string(background_task_failed);
          }
        }
        if (write_error) {
          failure_message = "Could not write transfer " + transfer.transfer_id + ": " + *write_error;
        } else {
          transfer.received_bytes += n;
          const auto now = std::chrono::steady_clock::now();
          if (now - transfer.last_progress >= PROGRESS_EVENT_INTERVAL ||
              transfer.received_bytes == transfer.expected_size) {
            transfer.last_progress = now;
            progress = FileTransferProgress{transfer.transfer_id, peer_device_id, false, transfer.received_bytes,
                                            transfer.expected_size};
          }
        }
      }
      if (failure_message) {
        // Take out the transfer that failed, under the same lock.
        failed = std::move(it->second);
        incoming_->transfers.erase(it);
      }
    }
  }

  if (progress) {
    // Not after its watch reported it failed (a write that hung has ended).
    if (!watch->ended) {
      publish_event(events_, std::move(*progress));
    }
  } else if (no_transfer) {
    log::file_transfer.error_from(peer_device_id, "received " + std::to_string(n) + " bytes from " + peer_device_id +
                                                      ", but no transfer is active");
  } else if (failed) {
    log::file_transfer.error_from(peer_device_id, *failure_message);
    if (failed->watch->claim_end()) {
      publish_incoming_transfer_failed(*this, peer_device_id, failed->transfer_id, failed->file_name, *failure_message);
    }
    co_await remove_temporary_file(std::move(failed), *leftovers_);
  } else if (given_up) {
    log::file_transfer.error_from(peer_device_id, "dropped " + std::to_string(n) + " bytes from " + peer_device_id +
                                                      " of transfer " + given_up->transfer_id +
                                                      ", which stood still for too long");
    co_await remove_temporary_file(std::move(given_up), *leftovers_);
  }
}

boost::asio::awaitable<void> TransferReceiver::complete_transfer(std::string peer_device_id,
                                                                 std::shared_ptr<DataChannel> channel,
                                                                 std::string transfer_id, std::string sha256) {
  auto transfer = co_await take_incoming(*incoming_, peer_device_id, transfer_id);
  if (!transfer) {
    log::file_transfer.error_from(peer_device_id, "completion for unknown transfer " + transfer_id);
    co_return;
  }
  if (transfer->watch->ended) {
    log::file_transfer.error_from(
        peer_device_id, "completion for transfer " + transfer_id + ", which stood still for too long and was dropped");
    co_await remove_temporary_file(std::move(transfer), *leftovers_);
    co_return;
  }

  auto fail = [&](std::string message) {
    log::file_transfer.error_from(peer_device_id, message);
    if (transfer->watch->claim_end()) {
      publish_incoming_transfer_failed(*this, peer_device_id, transfer->transfer_id, transfer->file_name, message);
    }
  };

  if (transfer->received_bytes != transfer->expected_size) {
    fail("Transfer " + transfer_id + " was incomplete: received " + std::to_string(transfer->received_bytes) + " of " +
         std::to_string(transfer->expected_size) + " bytes");
    co_await remove_temporary_file(std::move(transfer), *leftovers_);
    co_return;
  }
  std::optional<std::string> flush_error;
  try {
    flush_error = co_await write_pending(*transfer);
    if (!flush_error) {
      flush_error = co_await finish_write(*transfer);
    }
  } catch (...) {
    flush_error = std::string(background_task_failed);
  }
  if (flush_error) {
    fail("Could not flush transfer " + transfer_id + ": " + *flush_error);
    co_await remove_temporary_file(std::move(transfer), *leftovers_);
    co_return;
  }
  if (!digests_match(transfer->file->hasher.finish_hex(), sha256)) {
    fail("SHA-256 verification failed for transfer " + transfer_id);
    co_await remove_temporary_file(std::move(transfer), *leftovers_);
    co_return;
  }
  // From here on the transfer ends here: its watch reported it failed if
  // the flush took too long.
  if (!transfer->watch->claim_end()) {
    co_await remove_temporary_file(std::move(transfer), *leftovers_);
    co_return;
  }

  const auto finalize_error = job_error(co_await run_file_job([&transfer]() -> std::optional<std::string> {
    if (auto close_error = transfer->file->fd.reset(); !close_error.empty()) {
      return close_error;
    }
    return move_into_place(transfer->temporary_path, transfer->final_path, transfer->file_name, true);
  }));
  if (finalize_error) {
    log::file_transfer.error_from(peer_device_id,
                                  "Could not finalize transfer " + transfer_id + ": " + *finalize_error);
    publish_incoming_transfer_failed(*this, peer_device_id, transfer->transfer_id, transfer->file_name,
                                     "Could not finalize transfer " + transfer_id + ": " + *finalize_error);
    co_await delete_temporary_path(transfer->temporary_path, *leftovers_);
    co_return;
  }

  publish_event(
      events_, FileTransferCompleted{transfer_id, peer_device_id, false, transfer->file_name, transfer->expected_size});

  std::optional<std::string> ack_error;
  auto text = serialize_transfer_message(TransferAcknowledged{transfer_id});
  if (!text) {
    ack_error = "Could not serialize transfer acknowledgement: " + text.error();
  } else if (auto sent = co_await channel->send_text(std::move(*text)); !sent) {
    ack_error = "Could not acknowledge transfer " + transfer_id + " to " + peer_device_id + ": " + sent.error();
  }
  if (ack_error) {
    log::file_transfer.error("file " + transfer_id +
                             " was saved, but acknowledgement could not be sent: " + *ack_error);
  }
}

boost::asio::awaitable<void> TransferReceiver::fail_transfer(std::string peer_device_id, std::string transfer_id,
                                                             std::string message) {
  log::file_transfer.error_from(peer_device_id, "transfer " + transfer_id + " failed: " + message);
  auto transfer = co_await take_incoming(*incoming_, peer_device_id, transfer_id);
  if (!transfer) {
    log::file_transfer.error_from(peer_device_id,
                                  "error for unknown transfer " + transfer_id + " from " + peer_device_id);
    co_return;
  }
  if (transfer->watch->claim_end()) {
    publish_incoming_transfer_failed(*this, peer_device_id, transfer->transfer_id, transfer->file_name,
                                     std::move(message));
  }
  co_await remove_temporary_file(std::move(transfer), *leftovers_);
}

boost::asio::awaitable<void> TransferReceiver::abort_peer_transfer(std::string peer_device_id, std::string cause) {
  if (!leftovers_->paths().empty()) {
    // Named first: g++ 12 mishandles temporaries that own something inside co_await.
    auto retry = [leftovers = leftovers_] {
      leftovers->retry();
      return 0;
    };
    co_await run_file_job(std::move(retry));
  }
  std::unique_ptr<IncomingTransfer> transfer;
  {
    auto guard = co_await lock_incoming(*incoming_);
    if (auto it = incoming_->starting.find(peer_device_id); it != incoming_->starting.end()) {
      ++it->second.abandons;
    }
    if (auto it = incoming_->transfers.find(peer_device_id); it != incoming_->transfers.end()) {
      transfer = std::move(it->second);
      incoming_->transfers.erase(it);
    }
  }
  if (transfer) {
    // The page shows the transfer until it hears how it ended; by then its
    // temporary file is gone.
    const std::string message = abandoned_message(cause);
    log::file_transfer.error("" + message);
    std::string transfer_id = transfer->transfer_id;
    std::optional<std::string> file_name = transfer->file_name;
    // Claimed only then: a write that hangs leaves the report to the watch.
    const auto watch = transfer->watch;
    co_await remove_temporary_file(std::move(transfer), *leftovers_);
    if (watch->claim_end()) {
      publish_incoming_transfer_failed(*this, peer_device_id, std::move(transfer_id), std::move(file_name), message);
    }
  }
}

}  // namespace quillbay
