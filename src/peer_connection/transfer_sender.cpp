#include "peer_connection/transfer_sender.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "channel/acknowledgement_wait.hpp"
#include "channel/progress_limit.hpp"
#include "log/log.hpp"
#include "peer_connection/sha256_stream.hpp"
#include "platform/files.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "text/quantities.hpp"
#include "text/utf8.hpp"

namespace quillbay {
namespace {

// The last component of `path`, skipping empty and "." components; nullopt
// when there is none, it is "..", or it is not valid UTF-8 text.
std::optional<std::string> file_name_of(const std::string& path) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      last = std::move(component);
    }
    pos = end + 1;
  }
  if (!last || *last == "..") {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*last)) {
    return std::nullopt;
  }
  return last;
}

std::string new_transfer_id() {
  thread_local boost::uuids::random_generator generator;
  return "transfer-" + boost::uuids::to_string(generator());
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The size and times that tell whether a file changed. The modification
// time can be put back after a rewrite (rsync --inplace -t does), the change
// time cannot: every write moves it.
struct FileStamp {
  std::uint64_t size = 0;
  struct timespec modified {};
  struct timespec status_changed {};

  static FileStamp of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& other) const {
    return size == other.size && same_time(modified, other.modified) && same_time(status_changed, other.status_changed);
  }
};

// Sent in "complete" for a file that changed while it was read: it never
// matches a digest, so the receiver refuses the mixed content it received.
constexpr std::string_view unmatchable_digest = "";

// The file is read ahead in blocks of whole chunks, one block while the one
// before it goes out, and hashed where it is read: two blocks per transfer
// at most, whatever the file's size.
constexpr std::size_t read_block_size = 8 * TRANSFER_CHUNK_SIZE;

// The open file and the digest of what has been read of it; its blocking
// jobs run one at a time.
struct FileReader {
  UniqueFd file;
  Sha256Stream hasher;
  FileStamp stamp;
};

// One block as read: `count` bytes of `bytes`, then the errno of a read
// that failed (0 for none). A short block without an error ends the file;
// `changed` then says whether the file's size or times differ from what was
// announced.
struct FileBlock {
  std::vector<std::uint8_t> bytes;
  std::size_t count = 0;
  int error = 0;
  bool changed = false;
};

OneshotReceiver<FileBlock> read_block(std::shared_ptr<FileReader> reader, std::vector<std::uint8_t> buffer) {
  return start_blocking([reader = std::move(reader), buffer = std::move(buffer)]() mutable {
    FileBlock block;
    const ReadOutcome read = read_full(reader->file.get(), buffer);
    reader->hasher.update(std::span<const std::uint8_t>(buffer.data(), read.count));
    block.count = read.count;
    block.error = read.error;
    if (read.error == 0 && read.count < buffer.size()) {
      // A file rewritten in place keeps its size, but what went out may be
      // part old and part new.
      struct stat st {};
      block.changed = ::fstat(reader->file.get(), &st) != 0 || !(FileStamp::of(st) == reader->stamp);
    }
    block.bytes = std::move(buffer);
    return block;
  });
}

// What one outgoing transfer is about.
struct OutgoingFile {
  std::string peer_device_id;
  std::string path;
  std::string name;
  std::string transfer_id;
  std::uint64_t size = 0;
  FileStamp stamp;
};

// The path's metadata, following links, as a regular file's size and times.
boost::asio::awaitable<Result<FileStamp>> read_metadata(const std::string& path) {
  auto read = co_await run_file_job([&path]() -> Result<struct stat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return failure(os_error_text(errno));
    }
    return st;
  });
  if (read && !*read) {
    read = failure(std::move(read->error()));
  }
  if (!read) {
    co_return failure("Could not read metadata for " + path + ": " + read.error());
  }
  const struct stat& st = **read;
  if (!S_ISREG(st.st_mode)) {
    co_return failure(path + " is not a regular file");
  }
  co_return FileStamp::of(st);
}

boost::asio::awaitable<Result<std::shared_ptr<FileReader>>> open_for_reading(const OutgoingFile& file) {
  auto opened = co_await run_file_job([&file]() -> Result<UniqueFd> {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return failure(os_error_text(errno));
    }
    return UniqueFd(fd);
  });
  if (opened && !*opened) {
    opened = failure(std::move(opened->error()));
  }
  if (!opened) {
    co_return failure("Could not open " + file.path + ": " + opened.error());
  }
  auto reader = std::make_shared<FileReader>();
  reader->file = std::move(**opened);
  reader->stamp = file.stamp;
  co_return reader;
}

// How the chunks went out: how many bytes, whether the file changed, and
// why it could not be read to its end, if so.
struct ChunksSent {
  std::uint64_t bytes = 0;
  bool changed = false;
  std::optional<std::string> read_error;
};

// What the watch of one transfer sees of the sending of its contents, and
// what it tells it: each block read and each chunk sent is a move; while
// `reading`, the transfer waits for its file rather than for the channel.
struct ContentsProgress {
  std::atomic<std::uint64_t> moves{0};
  std::atomic<bool> reading{false};
  // The watch gave the transfer up: nothing more is sent for it.
  std::atomic<bool> abandoned{false};
};

// Why a transfer that was given up stops sending; nobody sees it.
constexpr std::string_view abandoned_text = "the transfer was given up";

// Reads the file ahead in blocks, one while the one before it goes out, and
// sends it in chunks, publishing progress by the time rule.
boost::asio::awaitable<Result<ChunksSent>> send_chunks(const OutgoingFile& file, DataChannel& channel,
                                                       const std::shared_ptr<FileReader>& reader,
                                                       const EventBus& events, ContentsProgress& progress) {
  ChunksSent sent;
  auto last_progress = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> spare;
  auto reading = read_block(reader, std::vector<std::uint8_t>(read_block_size));
  for (;;) {
    // Mostly read by the time the block before it has gone out.
    RecvResult<FileBlock> received = std::unexpected(RecvError::closed);
    if (auto ready = reading.try_receive()) {
      received = std::move(*ready);
    } else {
      progress.reading = true;
      received = co_await reading.receive();
      progress.reading = false;
    }
    ++progress.moves;
    if (!received) {
      sent.read_error = "Could not read " + file.path + ": " + std::string(background_task_failed);
      co_return sent;
    }
    FileBlock block = std::move(*received);
    const bool last = block.error != 0 || block.count < block.bytes.size();
    if (!last) {
      reading = read_block(reader, spare.empty() ? std::vector<std::uint8_t>(read_block_size) : std::move(spare));
    }
    for (std::size_t at = 0; at < block.count; at += TRANSFER_CHUNK_SIZE) {
      const std::span<const std::uint8_t> chunk(block.bytes.data() + at,
                                                std::min(TRANSFER_CHUNK_SIZE, block.count - at));
      if (auto written = co_await channel.send_binary(chunk); !written) {
        co_return failure("Could not send file chunk for transfer " + file.transfer_id + ": " + written.error());
      }
      ++progress.moves;
      if (progress.abandoned) {
        co_return failure(std::string(abandoned_text));
      }
      sent.bytes += chunk.size();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress >= PROGRESS_EVENT_INTERVAL || sent.bytes == file.size) {
        publish_event(events, FileTransferProgress{file.transfer_id, file.peer_device_id, true, sent.bytes, file.size});
        last_progress = now;
      }
    }
    if (block.error != 0) {
      sent.read_error = "Could not read " + file.path + ": " + os_error_text(block.error);
      co_return sent;
    }
    if (last) {
      sent.changed = block.changed;
      co_return sent;
    }
    spare = std::move(block.bytes);
  }
}

// Registers the transfer's acknowledgement slot before anything is sent, so
// that an acknowledgement that arrives before the wait is not lost.
boost::asio::awaitable<OneshotReceiver<std::monostate>> expect_acknowledgement(
    TransferSender::PendingAcknowledgements& pending, const std::string& transfer_id) {
  auto [slot_sender, slot_receiver] = make_oneshot<std::monostate>();
  {
    auto guard = co_await pending.mutex.lock();
    pending.waiting.insert_or_assign(transfer_id, std::move(slot_sender));
  }
  co_return std::move(slot_receiver);
}

// Removes the transfer's slot; says whether it was still there.
boost::asio::awaitable<bool> forget_acknowledgement(TransferSender::PendingAcknowledgements& pending,
                                                    const std::string& transfer_id) {
  auto guard = co_await pending.mutex.lock();
  co_return pending.waiting.erase(transfer_id) > 0;
}

// Tells the peer that the transfer, whose "start" it has, is given up, so
// that it drops what it received; answers `message`, the failure.
boost::asio::awaitable<VoidResult> abandon_started(TransferSender& sender, const OutgoingFile& file,
                                                   DataChannel& channel, std::string message) {
  const TransferMessage abandoned = TransferError{file.transfer_id, message};
  // Not sent, the peer's part goes with the connection, as before.
  co_await sender.send_message(file.peer_device_id, channel, abandoned);
  co_return failure(std::move(message));
}

// "start", the file's chunks and "complete"; after "start", "error" in place
// of "complete" when the file cannot be read to its end.
boost::asio::awaitable<VoidResult> send_contents(TransferSender& sender, const OutgoingFile& file, DataChannel& channel,
                                                 ContentsProgress& progress) {
  // Named first: g++ 12 mishandles brace-built temporaries inside co_await.
  const TransferMessage start =
      TransferStart{file.transfer_id, file.name, file.size, static_cast<std::uint64_t>(TRANSFER_CHUNK_SIZE)};
  if (auto started = co_await sender.send_message(file.peer_device_id, channel, start); !started) {
    co_return failure(std::move(started.error()));
  }
  ++progress.moves;
  if (progress.abandoned) {
    co_return failure(std::string(abandoned_text));
  }
  log::file_transfer.info("sent transfer-start message to " + file.peer_device_id);

  progress.reading = true;
  auto reader = co_await open_for_reading(file);
  progress.reading = false;
  ++progress.moves;
  if (!reader) {
    co_return co_await abandon_started(sender, file, channel, std::move(reader.error()));
  }
  auto sent = co_await send_chunks(file, channel, *reader, sender.events(), progress);
  if (progress.abandoned) {
    co_return failure(std::string(abandoned_text));
  }
  if (!sent) {
    co_return failure(std::move(sent.error()));
  }
  if (sent->read_error) {
    co_return co_await abandon_started(sender, file, channel, std::move(*sent->read_error));
  }
  if (sent->bytes != file.size) {
    co_return co_await abandon_started(sender, file, channel,
                                       "Transfer " + file.transfer_id + " read " + std::to_string(sent->bytes) +
                                           " bytes, but the expected file size was " + std::to_string(file.size) +
                                           " bytes");
  }
  if (sent->changed) {
    const TransferMessage refused = TransferComplete{file.transfer_id, std::string(unmatchable_digest)};
    co_await sender.send_message(file.peer_device_id, channel, refused);
    co_return failure(std::string(file_changed_message));
  }
  const TransferMessage complete = TransferComplete{file.transfer_id, (*reader)->hasher.finish_hex()};
  reader->reset();
  if (auto completed = co_await sender.send_message(file.peer_device_id, channel, complete); !completed) {
    co_return failure(std::move(completed.error()));
  }
  log::file_transfer.info("completed outgoing transfer " + file.transfer_id + " to " + file.peer_device_id);
  co_return VoidResult{};
}

// send_contents as a task of its own, so that its watch can give it up
// while it waits; it holds what it uses.
boost::asio::awaitable<void> run_contents(TransferSender sender, OutgoingFile file,
                                          std::shared_ptr<DataChannel> channel,
                                          std::shared_ptr<ContentsProgress> progress, OneshotSender<VoidResult> done) {
  auto outcome = co_await send_contents(sender, file, *channel, *progress);
  done.send(std::move(outcome));
}

// The text of a transfer that stood still: whether it waited for its file or
// for the peer.
std::string stall_message(const OutgoingFile& file, bool reading, std::chrono::steady_clock::duration limit) {
  const std::string duration = text::seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (reading) {
    return "Transfer " + file.transfer_id + " stopped: " + file.path + " could not be read for " + duration;
  }
  return "Transfer " + file.transfer_id + " stopped: " + file.peer_device_id + " took no data for " + duration;
}

}  // namespace

TransferSender::TransferSender(EventBus events, TransferTimings timings)
    : events_(std::move(events)),
      pending_acknowledgements_(std::make_shared<PendingAcknowledgements>()),
      timings_(std::move(timings)) {}

boost::asio::awaitable<VoidResult> TransferSender::send_message(std::string peer_device_id, DataChannel& channel,
                                                                const TransferMessage& message) {
  auto text = serialize_transfer_message(message);
  if (!text) {
    co_return failure("Could not serialize transfer message: " + text.error());
  }
  auto sent = co_await channel.send_text(std::move(*text));
  if (!sent) {
    co_return failure("Could not send a message to " + peer_device_id + ": " + sent.error());
  }
  co_return VoidResult{};
}

boost::asio::awaitable<void> TransferSender::acknowledge(std::string transfer_id) {
  std::optional<OneshotSender<std::monostate>> slot;
  {
    auto guard = co_await pending_acknowledgements_->mutex.lock();
    auto& waiting = pending_acknowledgements_->waiting;
    if (auto it = waiting.find(transfer_id); it != waiting.end()) {
      slot.emplace(std::move(it->second));
      waiting.erase(it);
    }
  }
  if (!slot) {
    // Which peer sent it is not known here: such lines from every peer count together.
    log::file_transfer.error_from("", "acknowledgement received for unknown transfer " + transfer_id);
    co_return;
  }
  slot->send(std::monostate{});
}

boost::asio::awaitable<Result<std::string>> TransferSender::transfer_file(std::string peer_device_id,
                                                                          std::shared_ptr<DataChannel> channel,
                                                                          std::string path, StallHandler on_stall) {
  const auto name = file_name_of(path);
  if (!name) {
    co_return failure("Could not determine the file name for " + path);
  }
  auto metadata = co_await read_metadata(path);
  if (!metadata) {
    co_return failure(std::move(metadata.error()));
  }
  const OutgoingFile file{std::move(peer_device_id), std::move(path), *name,
                          new_transfer_id(),         metadata->size,  *metadata};
  auto acknowledgement = co_await expect_acknowledgement(*pending_acknowledgements_, file.transfer_id);
  publish_event(events_, FileTransferStarted{file.transfer_id, file.peer_device_id, true, file.name, file.size});

  // The contents go out in a task of their own, watched from here: a send
  // that waits for room, or a read that waits for the file, may never end.
  auto progress = std::make_shared<ContentsProgress>();
  auto [done_sender, done] = make_oneshot<VoidResult>();
  spawn_task(co_await boost::asio::this_coro::executor,
             run_contents(*this, file, channel, progress, std::move(done_sender)));
  Waited waited{failure(std::string(background_task_failed))};
  bool reading_at_stall = false;
  {
    ProgressLimit limit(timings_.progress_limit, timings_.now());
    std::uint64_t seen = 0;
    for (;;) {
      auto sent = co_await done.receive_for(timings_.look_interval);
      if (sent) {
        waited.outcome = std::move(*sent);
        break;
      }
      if (sent.error() != RecvError::timed_out) {
        break;
      }
      const auto now = timings_.now();
      if (const std::uint64_t moves = progress->moves.load(); moves != seen) {
        seen = moves;
        limit.moved(now);
      } else {
        limit.look(now, channel->peer_silent());
      }
      if (limit.expired()) {
        waited.stalled = true;
        reading_at_stall = progress->reading.load();
        break;
      }
    }
  }
  if (!waited.stalled && waited.outcome) {
    waited = co_await wait_for_acknowledgement(file.transfer_id, *channel, std::move(acknowledgement));
  } else {
    co_await forget_acknowledgement(*pending_acknowledgements_, file.transfer_id);
  }
  if (waited.stalled) {
    progress->abandoned = true;
    waited.outcome = failure(stall_message(file, reading_at_stall, timings_.progress_limit));
    log::file_transfer.error_from(file.peer_device_id, waited.outcome.error());
    if (on_stall) {
      co_await on_stall();
    } else if (auto closed = co_await channel->close(); !closed) {
      log::file_transfer.error_from(file.peer_device_id,
                                    "could not close the channel of a transfer that stood still: " + closed.error());
    }
  }
  if (!waited.outcome) {
    publish_event(events_,
                  FileTransferFailed{file.transfer_id, file.peer_device_id, true, waited.outcome.error(), file.name});
    co_return failure(std::move(waited.outcome.error()));
  }
  publish_event(events_, FileTransferCompleted{file.transfer_id, file.peer_device_id, true, file.name, file.size});
  co_return file.transfer_id;
}

boost::asio::awaitable<TransferSender::Waited> TransferSender::wait_for_acknowledgement(
    const std::string& transfer_id, const DataChannel& channel, OneshotReceiver<std::monostate> acknowledgement) {
  // Counted from when "complete" has reached the peer (not from when it was
  // queued, behind what was still to go out), and only while the peer is
  // heard from: a peer that is stopped for a while (a suspended machine)
  // acknowledges once it goes on, and one that never does is ended by its
  // connection's own limit, after which a closed channel counts again.
  // Until then, what is queued must reach the peer within the progress
  // limit: a live peer that takes nothing more would be waited for forever.
  AcknowledgementWait wait(timings_.acknowledgement_timeout);
  ProgressLimit delivery(timings_.progress_limit, timings_.now());
  RecvResult<std::monostate> outcome = std::unexpected(RecvError::timed_out);
  for (;;) {
    const auto now = timings_.now();
    const bool silent = channel.peer_silent();
    wait.look(now, channel.delivered() || !channel.is_open(), silent);
    if (!wait.started()) {
      delivery.look(now, silent);
      if (delivery.expired()) {
        co_await forget_acknowledgement(*pending_acknowledgements_, transfer_id);
        co_return Waited{failure(std::string(abandoned_text)), true};
      }
    }
    if (wait.expired()) {
      break;
    }
    outcome = co_await acknowledgement.receive_for(
        wait.started() ? std::min<std::chrono::steady_clock::duration>(wait.left(), timings_.look_interval)
                       : timings_.look_interval);
    if (outcome || outcome.error() != RecvError::timed_out) {
      break;
    }
  }
  if (!outcome && outcome.error() == RecvError::timed_out) {
    const bool removed = co_await forget_acknowledgement(*pending_acknowledgements_, transfer_id);
    if (removed) {
      co_return Waited{failure("Transfer " + transfer_id + " timed out waiting for receiver acknowledgement")};
    }
    // An acknowledgement took the entry just before the deadline: it is
    // completing the slot, so take its outcome.
    outcome = co_await acknowledgement.receive();
  }
  if (!outcome) {
    co_return Waited{failure("Transfer " + transfer_id + " ended before the receiver acknowledged it")};
  }
  co_return Waited{VoidResult{}};
}

}  // namespace quillbay
