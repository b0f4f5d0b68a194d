// Throughput of one file transfer over the in-memory channel pair, beside a
// baseline measured in the same run: read the file, SHA-256 it, write a
// copy, SHA-256 the copy.
//
// Usage: bench_transfer_engine [size-MiB (1024)] [folder (system temp)]
//                              [--slow-receiver MICROSECONDS-PER-CHUNK]
//
// With --slow-receiver the receiving side stalls before each chunk, as a
// slow receive folder would, so that the sender runs ahead as far as the
// channel lets it; the receiver's peak RSS shows whether memory stays
// bounded.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "events/bus.hpp"
#include "peer_connection/manager.hpp"
#include "peer_connection/sha256_stream.hpp"
#include "peer_connection/transfer_receiver.hpp"
#include "peer_connection/transfer_sender.hpp"
#include "runtime/runtime.hpp"
#include "settings/store.hpp"
#include "support/file_contents.hpp"
#include "support/memory_data_channel.hpp"

namespace fs = std::filesystem;
using namespace quillbay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t buffer_size = 1 << 20;

// Peak resident set size in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void die(const std::string& message) {
  std::fprintf(stderr, "bench_transfer_engine: %s\n", message.c_str());
  std::exit(1);
}

// Reads `path` through SHA-256, copying it to `copy` when given.
std::string hash_file(const fs::path& path, const std::optional<fs::path>& copy) {
  std::vector<std::uint8_t> buffer(buffer_size);
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("cannot open " + path.string());
  int out = -1;
  if (copy) {
    out = ::open(copy->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die("cannot create " + copy->string());
  }
  Sha256Stream hasher;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) die("cannot read " + path.string());
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (out >= 0 && ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) die("cannot write copy");
  }
  ::close(in);
  if (out >= 0) ::close(out);
  return hasher.finish_hex();
}

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  fs::path base = fs::temp_directory_path();
  std::chrono::microseconds slow_receiver{0};
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--slow-receiver" && i + 1 < argc) {
      slow_receiver = std::chrono::microseconds(std::strtoll(argv[++i], nullptr, 10));
    } else {
      positional.push_back(arg);
    }
  }
  if (!positional.empty()) size_mib = std::strtoull(positional[0].c_str(), nullptr, 10);
  if (positional.size() > 1) base = positional[1];
  const std::uint64_t size = size_mib << 20;

  char pattern[] = "quillbay-bench-XXXXXX";
  const fs::path folder_template = base / pattern;
  std::string folder_text = folder_template.string();
  if (::mkdtemp(folder_text.data()) == nullptr) die("cannot create a folder in " + base.string());
  const fs::path folder = folder_text;
  const fs::path source = folder / "payload.bin";
  const fs::path received = folder / "received";
  std::printf("transfer engine benchmark: %llu MiB in %s%s\n", static_cast<unsigned long long>(size_mib),
              folder.c_str(), slow_receiver.count() ? " (slow receiver)" : "");
  if (auto written = testing::write_random_file(source, size, 1); !written) die(written.error());

  // Baseline: read + SHA-256 + write a copy, then SHA-256 the copy.
  reset_peak_rss();
  const auto baseline_start = Clock::now();
  const std::string digest = hash_file(source, folder / "copy.bin");
  const std::string copy_digest = hash_file(folder / "copy.bin", std::nullopt);
  const auto baseline_time = Clock::now() - baseline_start;
  const long baseline_rss = peak_rss_kib();
  if (digest != copy_digest) die("baseline copy differs");
  fs::remove(folder / "copy.bin");

  // The transfer: sender and receiver in this process, joined by the pair.
  long transfer_rss = 0;
  Clock::duration transfer_time{};
  {
    Runtime runtime;
    runtime.start();
    auto bus = create_event_bus();
    TransferSender sender(bus);
    TransferReceiver receiver(std::make_shared<ReceiveDirectoryCell>(received), bus);
    TransferSender unused_sender(bus);
    TransferReceiver unused_receiver(std::make_shared<ReceiveDirectoryCell>(folder / "unused"), bus);
    auto pair = make_memory_channel_pair(runtime.executor());
    std::weak_ptr<DataChannel> a_weak = pair.first;
    std::weak_ptr<DataChannel> b_weak = pair.second;
    pair.first->on_message([&, a_weak](DataChannelMessage m) -> boost::asio::awaitable<void> {
      if (auto channel = a_weak.lock()) {
        co_await handle_data_channel_message("receiver", channel, unused_receiver, sender, std::move(m));
      }
    });
    pair.second->on_message([&, b_weak](DataChannelMessage m) -> boost::asio::awaitable<void> {
      if (slow_receiver.count() > 0 && !m.is_string) {
        std::this_thread::sleep_for(slow_receiver);
      }
      if (auto channel = b_weak.lock()) {
        co_await handle_data_channel_message("sender", channel, receiver, unused_sender, std::move(m));
      }
    });

    reset_peak_rss();
    const auto start = Clock::now();
    auto result =
        boost::asio::co_spawn(runtime.executor(), sender.transfer_file("receiver", pair.first, source.string()),
                              boost::asio::use_future)
            .get();
    transfer_time = Clock::now() - start;
    transfer_rss = peak_rss_kib();
    if (!result) die("transfer failed: " + result.error());
    boost::asio::co_spawn(runtime.executor(), pair.first->close(), boost::asio::use_future).get();
  }
  if (hash_file(received / "payload.bin", std::nullopt) != digest) die("received file differs");

  const double baseline = mb_per_s(size, baseline_time);
  const double transfer = mb_per_s(size, transfer_time);
  std::printf("baseline (read + sha256 + write copy + sha256 copy): %9.1f MB/s, peak RSS %ld KiB\n", baseline,
              baseline_rss);
  std::printf("transfer over the in-memory pair:                    %9.1f MB/s, peak RSS %ld KiB\n", transfer,
              transfer_rss);
  std::printf("ratio transfer/baseline: %.2f\n", transfer / baseline);

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
