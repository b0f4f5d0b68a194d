#include "peer_connection/transfer_sender.hpp"

#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "peer_connection/sha256_stream.hpp"
#include "peer_connection/transfer_io.hpp"
#include "runtime/runtime.hpp"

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
  if (decode_utf8_lossy(*last) != *last) {
    return std::nullopt;
  }
  return last;
}

std::string new_transfer_id() {
  thread_local boost::uuids::random_generator generator;
  return "transfer-" + boost::uuids::to_string(generator());
}

struct StatOutcome {
  int error = 0;
  bool regular = false;
  std::uint64_t size = 0;
  struct timespec modified {};
};

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sent in "complete" for a file that changed while it was read: it never
// matches a digest, so the receiver refuses the mixed content it received.
constexpr std::string_view UNMATCHABLE_DIGEST = "";

struct OpenOutcome {
  int error = 0;
  int fd = -1;
};

struct ReadOutcome {
  int error = 0;
  std::size_t count = 0;
};

}  // namespace

TransferSender::TransferSender(EventBus events, std::chrono::steady_clock::duration acknowledgement_timeout)
    : events_(std::move(events)),
      pending_acknowledgements_(std::make_shared<PendingAcknowledgements>()),
      acknowledgement_timeout_(acknowledgement_timeout) {}

boost::asio::awaitable<VoidResult> TransferSender::send_message(std::string peer_device_id,
                                                                DataChannel& channel, const TransferMessage& message) {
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
    log_line_err("[file-transfer] acknowledgement received for unknown transfer " + transfer_id);
    co_return;
  }
  slot->send(std::monostate{});
}

boost::asio::awaitable<Result<std::string>> TransferSender::transfer_file(std::string peer_device_id,
                                                                          std::shared_ptr<DataChannel> channel,
                                                                          std::string path) {
  // 1. File name.
  const auto file_name = file_name_of(path);
  if (!file_name) {
    co_return failure("Could not determine the file name for " + path);
  }

  // 2. Metadata, following links.
  StatOutcome metadata;
  try {
    metadata = co_await run_blocking([&path] {
      StatOutcome out;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        out.error = errno;
        return out;
      }
      out.regular = S_ISREG(st.st_mode);
      out.size = static_cast<std::uint64_t>(st.st_size);
      out.modified = st.st_mtim;
      return out;
    });
  } catch (...) {
    co_return failure("Could not read metadata for " + path + ": " + std::string(BACKGROUND_TASK_FAILED));
  }
  if (metadata.error != 0) {
    co_return failure("Could not read metadata for " + path + ": " + os_error_text(metadata.error));
  }
  if (!metadata.regular) {
    co_return failure(path + " is not a regular file");
  }
  const std::uint64_t file_size = metadata.size;
  const struct timespec modified = metadata.modified;

  // 3.-4. Transfer id and its acknowledgement slot, registered before
  // anything is sent.
  const std::string transfer_id = new_transfer_id();
  auto [slot_sender, slot_receiver] = make_oneshot<std::monostate>();
  {
    auto guard = co_await pending_acknowledgements_->mutex.lock();
    pending_acknowledgements_->waiting.insert_or_assign(transfer_id, std::move(slot_sender));
  }

  // 5. Started.
  publish_event(events_, FileTransferStarted{transfer_id, peer_device_id, true, *file_name, file_size});

  // 6.-12. Everything that may fail before the wait.
  auto send_file = [&]() -> boost::asio::awaitable<VoidResult> {
    // Named first: g++ 12 mishandles brace-built temporaries inside co_await.
    const TransferMessage start_message =
        TransferStart{transfer_id, *file_name, file_size, static_cast<std::uint64_t>(TRANSFER_CHUNK_SIZE)};
    auto started = co_await send_message(peer_device_id, *channel, start_message);
    if (!started) {
      co_return failure(std::move(started.error()));
    }
    log_line_out("[file-transfer] sent transfer-start message to " + peer_device_id);

    OpenOutcome opened;
    try {
      opened = co_await run_blocking([&path] {
        OpenOutcome out;
        out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (out.fd < 0) {
          out.error = errno;
        }
        return out;
      });
    } catch (...) {
      co_return failure("Could not open " + path + ": " + std::string(BACKGROUND_TASK_FAILED));
    }
    if (opened.fd < 0) {
      co_return failure("Could not open " + path + ": " + os_error_text(opened.error));
    }
    UniqueFd file(opened.fd);

    std::vector<std::uint8_t> buffer(TRANSFER_CHUNK_SIZE, 0);
    std::uint64_t sent_bytes = 0;
    Sha256Stream hasher;
    auto last_progress = std::chrono::steady_clock::now();

    for (;;) {
      ReadOutcome read;
      try {
        read = co_await run_blocking([fd = file.get(), &buffer] {
          ReadOutcome out;
          for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n >= 0) {
              out.count = static_cast<std::size_t>(n);
              return out;
            }
            if (errno != EINTR) {
              out.error = errno;
              return out;
            }
          }
        });
      } catch (...) {
        co_return failure("Could not read " + path + ": " + std::string(BACKGROUND_TASK_FAILED));
      }
      if (read.error != 0) {
        co_return failure("Could not read " + path + ": " + os_error_text(read.error));
      }
      if (read.count == 0) {
        break;
      }
      const std::span<const std::uint8_t> chunk(buffer.data(), read.count);
      hasher.update(chunk);
      auto sent = co_await channel->send_binary(chunk);
      if (!sent) {
        co_return failure("Could not send file chunk for transfer " + transfer_id + ": " + sent.error());
      }
      sent_bytes += read.count;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress >= PROGRESS_EVENT_INTERVAL || sent_bytes == file_size) {
        publish_event(events_, FileTransferProgress{transfer_id, peer_device_id, true, sent_bytes, file_size});
        last_progress = now;
      }
    }

    if (sent_bytes != file_size) {
      co_return failure("Transfer " + transfer_id + " read " + std::to_string(sent_bytes) +
                        " bytes, but the expected file size was " + std::to_string(file_size) + " bytes");
    }
    // A file rewritten in place keeps its size, but what went out may be
    // part old and part new.
    bool changed = true;
    try {
      changed = co_await run_blocking([fd = file.get(), file_size, modified] {
        struct stat st {};
        return ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file_size ||
               !same_time(st.st_mtim, modified);
      });
    } catch (...) {
    }
    if (changed) {
      const TransferMessage refused = TransferComplete{transfer_id, std::string(UNMATCHABLE_DIGEST)};
      co_await send_message(peer_device_id, *channel, refused);
      co_return failure(std::string(FILE_CHANGED_MESSAGE));
    }
    const std::string digest = hasher.finish_hex();
    const TransferMessage complete_message = TransferComplete{transfer_id, digest};
    auto completed = co_await send_message(peer_device_id, *channel, complete_message);
    if (!completed) {
      co_return failure(std::move(completed.error()));
    }
    log_line_out("[file-transfer] completed outgoing transfer " + transfer_id + " to " + peer_device_id);
    co_return VoidResult{};
  };

  auto fail = [&](std::string message) -> Result<std::string> {
    publish_event(events_, FileTransferFailed{transfer_id, peer_device_id, true, message, *file_name});
    return failure(std::move(message));
  };

  if (auto sent = co_await send_file(); !sent) {
    {
      auto guard = co_await pending_acknowledgements_->mutex.lock();
      pending_acknowledgements_->waiting.erase(transfer_id);
    }
    co_return fail(std::move(sent.error()));
  }

  // 13. The wait, counted from when "complete" has gone out.
  auto outcome = co_await slot_receiver.receive_for(acknowledgement_timeout_);
  if (!outcome && outcome.error() == RecvError::timed_out) {
    bool removed = false;
    {
      auto guard = co_await pending_acknowledgements_->mutex.lock();
      removed = pending_acknowledgements_->waiting.erase(transfer_id) > 0;
    }
    if (removed) {
      co_return fail("Transfer " + transfer_id + " timed out waiting for receiver acknowledgement");
    }
    // An acknowledgement took the entry just before the deadline: it is
    // completing the slot, so take its outcome.
    outcome = co_await slot_receiver.receive();
  }
  if (!outcome) {
    co_return fail("Transfer " + transfer_id + " ended before the receiver acknowledged it");
  }

  // 14. Success.
  publish_event(events_, FileTransferCompleted{transfer_id, peer_device_id, true, *file_name, file_size});
  co_return transfer_id;
}

}  // namespace quillbay
