#pragma once

// Two devices joined by a channel pair (in memory unless a factory makes
// another kind): "device-a" sends over `a_channel`, "device-b" receives over
// `b_channel`, each side's messages going through handle_data_channel_message.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "events/bus.hpp"
#include "log/log.hpp"
#include "peer_connection/manager.hpp"
#include "peer_connection/transfer_receiver.hpp"
#include "peer_connection/transfer_sender.hpp"
#include "runtime/runtime.hpp"
#include "settings/store.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/file_contents.hpp"
#include "support/memory_data_channel.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

// The file-transfer events of one bus.
class EventLog {
 public:
  explicit EventLog(const EventBus& bus) : recorder_(bus) {}

  std::vector<FileTransferEvent> events() const { return recorder_.file_transfer_events(); }

  // Waits up to 5 s until `ready` holds for the events so far.
  std::vector<FileTransferEvent> wait_for(
      const std::function<bool(const std::vector<FileTransferEvent>&)>& ready) const {
    std::vector<FileTransferEvent> now;
    eventually(
        [&] {
          now = events();
          return ready(now);
        },
        std::chrono::seconds(5));
    return now;
  }

  // Waits for a Completed or Failed event.
  std::vector<FileTransferEvent> wait_for_end() const {
    return wait_for([](const auto& events) {
      for (const auto& e : events) {
        if (std::holds_alternative<FileTransferCompleted>(e) || std::holds_alternative<FileTransferFailed>(e)) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  EventRecorder recorder_;
};

// The kind of each event, in order: "started", "progress", "completed",
// "failed".
inline std::vector<std::string> kinds(const std::vector<FileTransferEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FileTransferStarted>) return "started";
          if constexpr (std::is_same_v<T, FileTransferProgress>) return "progress";
          if constexpr (std::is_same_v<T, FileTransferCompleted>) return "completed";
          return "failed";
        },
        e));
  }
  return out;
}

// Collapses runs of "progress" into one, so that the order of kinds can be
// compared whatever the timing.
inline std::vector<std::string> kinds_collapsed(const std::vector<FileTransferEvent>& events) {
  std::vector<std::string> out;
  for (auto& k : kinds(events)) {
    if (k == "progress" && !out.empty() && out.back() == "progress") {
      continue;
    }
    out.push_back(k);
  }
  return out;
}

// Names of the entries of `folder`, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool has_part_file(const std::filesystem::path& folder) {
  for (const auto& name : entries(folder)) {
    if (name.ends_with(".part")) {
      return true;
    }
  }
  return false;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Passes everything on to another channel and counts the sends that went
// through (text, binary), whatever kind of channel it wraps.
class CountingChannel final : public DataChannel {
 public:
  explicit CountingChannel(std::shared_ptr<DataChannel> inner) : inner_(std::move(inner)) {}

  std::string label() const override { return inner_->label(); }
  bool is_open() const override { return inner_->is_open(); }
  bool peer_silent() const override { return inner_->peer_silent(); }
  bool delivered() const override { return inner_->delivered(); }

  boost::asio::awaitable<VoidResult> send_text(std::string text) override {
    // Counted before the send, so that a peer that has already answered the
    // message never sees a count without it; a failed send is taken back.
    ++text_sent_;
    auto sent = co_await inner_->send_text(std::move(text));
    if (!sent) {
      --text_sent_;
    }
    co_return sent;
  }
  boost::asio::awaitable<VoidResult> send_binary(std::span<const std::uint8_t> bytes) override {
    ++binary_sent_;
    auto sent = co_await inner_->send_binary(bytes);
    if (!sent) {
      --binary_sent_;
    }
    co_return sent;
  }
  boost::asio::awaitable<VoidResult> close() override { return inner_->close(); }

  void on_open(OpenHandler handler) override { inner_->on_open(std::move(handler)); }
  void on_message(MessageHandler handler) override { inner_->on_message(std::move(handler)); }
  void on_close(CloseHandler handler) override { inner_->on_close(std::move(handler)); }
  void on_error(ErrorHandler handler) override { inner_->on_error(std::move(handler)); }

  std::pair<std::size_t, std::size_t> sent_counts() const { return {text_sent_.load(), binary_sent_.load()}; }

 private:
  std::shared_ptr<DataChannel> inner_;
  std::atomic<std::size_t> text_sent_{0};
  std::atomic<std::size_t> binary_sent_{0};
};

// Two open channels joined to each other, and what keeps them up.
struct ChannelPair {
  std::shared_ptr<DataChannel> a;
  std::shared_ptr<DataChannel> b;
  // The in-memory ends, for their switches; null for other kinds.
  std::shared_ptr<MemoryDataChannel> a_memory;
  std::shared_ptr<MemoryDataChannel> b_memory;
  // Releases the rest once the channels have closed, while the runtime still runs.
  std::function<void()> teardown;
};

// Makes a pair whose handlers run on `runtime`. `capacity` is what each
// direction of an in-memory pair buffers; other kinds have their own.
using ChannelPairFactory = std::function<ChannelPair(Runtime& runtime, std::size_t capacity)>;

inline ChannelPair memory_channel_pair(Runtime& runtime, std::size_t capacity) {
  auto pair = make_memory_channel_pair(runtime.executor(), capacity);
  return {pair.first, pair.second, pair.first, pair.second, {}};
}

struct TransferHarness {
  explicit TransferHarness(std::size_t capacity = 64, const TransferTimings& timings = {})
      : TransferHarness(memory_channel_pair, capacity, timings) {}

  explicit TransferHarness(const ChannelPairFactory& factory, std::size_t capacity = 64,
                           const TransferTimings& timings = {})
      : runtime(2),
        a_bus(create_event_bus()),
        b_bus(create_event_bus()),
        receive_folder(temp / "received"),
        cell(std::make_shared<ReceiveDirectoryCell>(receive_folder)),
        a_sender(a_bus, timings),
        a_receiver(std::make_shared<ReceiveDirectoryCell>(temp / "a-received"), a_bus, timings),
        b_sender(b_bus, timings),
        b_receiver(cell, b_bus, timings) {
    // As in a fresh process, no line is held back for one written earlier.
    log::repeated_lines().clear();
    runtime.start();
    a_log = std::make_unique<EventLog>(a_bus);
    b_log = std::make_unique<EventLog>(b_bus);
    auto pair = factory(runtime, capacity);
    a_channel = std::make_shared<CountingChannel>(pair.a);
    b_channel = std::make_shared<CountingChannel>(pair.b);
    a_memory = pair.a_memory;
    b_memory = pair.b_memory;
    teardown = std::move(pair.teardown);
    std::weak_ptr<DataChannel> a_weak = a_channel;
    std::weak_ptr<DataChannel> b_weak = b_channel;
    a_channel->on_message([this, a_weak](DataChannelMessage m) -> boost::asio::awaitable<void> {
      if (auto channel = a_weak.lock()) {
        co_await handle_data_channel_message("device-b", channel, a_receiver, a_sender, std::move(m));
      }
    });
    b_channel->on_message([this, b_weak](DataChannelMessage m) -> boost::asio::awaitable<void> {
      if (on_b_message) {
        on_b_message(m);
      }
      if (auto channel = b_weak.lock()) {
        co_await handle_data_channel_message("device-a", channel, b_receiver, b_sender, std::move(m));
      }
    });
    // The receiving side abandons its unfinished transfer when the channel closes.
    b_channel->on_close([this]() -> boost::asio::awaitable<void> {
      co_await b_receiver.abort_peer_transfer("device-a");
      b_closed.store(true);
    });
  }

  ~TransferHarness() {
    close();
    if (teardown) {
      teardown();
      teardown = nullptr;
    }
    a_log.reset();
    b_log.reset();
    runtime.stop();
    runtime.join();
  }

  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> body) {
    return boost::asio::co_spawn(runtime.executor(), std::move(body), boost::asio::use_future).get();
  }

  Result<std::string> send(const std::filesystem::path& path) {
    return run<Result<std::string>>(
        [this, path]() { return a_sender.transfer_file("device-b", a_channel, path.string()); });
  }

  std::filesystem::path write_source(const std::string& name, const std::string& data) {
    auto path = temp / "source" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  void close() {
    if (a_channel) {
      run<VoidResult>([this]() { return a_channel->close(); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!b_closed.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  TempDir temp;
  Runtime runtime;
  EventBus a_bus;
  EventBus b_bus;
  std::filesystem::path receive_folder;
  std::shared_ptr<ReceiveDirectoryCell> cell;
  TransferSender a_sender;
  TransferReceiver a_receiver;
  TransferSender b_sender;
  TransferReceiver b_receiver;
  std::unique_ptr<EventLog> a_log;
  std::unique_ptr<EventLog> b_log;
  std::shared_ptr<CountingChannel> a_channel;
  std::shared_ptr<CountingChannel> b_channel;
  std::shared_ptr<MemoryDataChannel> a_memory;  // in-memory pairs only
  std::shared_ptr<MemoryDataChannel> b_memory;
  std::function<void()> teardown;
  std::function<void(const DataChannelMessage&)> on_b_message;
  std::atomic<bool> b_closed{false};
};

}  // namespace quillbay::testing
