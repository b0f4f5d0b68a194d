// The receive folder on a small file system of its own: this test runs
// itself again as a child process in a private mount namespace (unshare -m),
// where it mounts an 8 MiB tmpfs and receives there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "peer_connection/transfer_harness.hpp"

extern char** environ;

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* mount_variable = "QB_SMALL_TMPFS";

struct Usage {
  std::uint64_t free_blocks = 0;
  std::uint64_t available_bytes = 0;
};

Usage usage_of(const std::filesystem::path& folder) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(folder.c_str(), &st), 0);
  return {st.f_bfree, static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

// The child's part, on the tmpfs at `mount_point`: a lying start of 2^63
// bytes and one of 16 MiB (more than the tmpfs holds, less than the disk)
// are both refused on the start itself, before any chunk, and leave the
// file system as it was; a file that fits arrives there.
void receive_on_small_tmpfs(const std::filesystem::path& mount_point) {
  ASSERT_EQ(::mount("quillbay-test", mount_point.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  TransferHarness h;
  // Not there yet: the receiver measures the nearest folder that exists.
  const auto folder = mount_point / "Downloads" / "Quillbay";
  ASSERT_TRUE(replace_receive_directory(*h.cell, folder));
  const Usage before = usage_of(mount_point);
  ASSERT_EQ(before.available_bytes, 8 * 1024 * 1024u);

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    // A peer announcing 2^63 bytes and sending chunks anyway.
    const TransferMessage lie = TransferStart{"t-lie", "huge.bin", std::uint64_t{1} << 63, TRANSFER_CHUNK_SIZE};
    EXPECT_TRUE(co_await h.a_sender.send_message("device-b", *h.a_channel, lie));
    const std::vector<std::uint8_t> chunk(TRANSFER_CHUNK_SIZE, 0x5a);
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(co_await h.a_channel->send_binary(chunk));
    }
    const TransferMessage done = TransferComplete{"t-lie", std::string(64, '0')};
    EXPECT_TRUE(co_await h.a_sender.send_message("device-b", *h.a_channel, done));
    const TransferMessage large = TransferStart{"t-large", "large.bin", 16 * 1024 * 1024, TRANSFER_CHUNK_SIZE};
    EXPECT_TRUE(co_await h.a_sender.send_message("device-b", *h.a_channel, large));
  });
  // Messages are handled in order: once the second start is refused, so
  // is everything before it.
  const auto events = h.b_log->wait_for([](const auto& e) { return e.size() >= 4; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"started", "failed", "started", "failed"}));
  const std::string lie_refusal = "Not enough free space for huge.bin: 8.0 EiB needed, 8.0 MiB available";
  const std::string large_refusal = "Not enough free space for large.bin: 16.0 MiB needed, 8.0 MiB available";
  EXPECT_EQ(std::get<FileTransferFailed>(events[1]).message, lie_refusal);
  EXPECT_EQ(std::get<FileTransferFailed>(events[3]).message, large_refusal);
  // The chunks' lines come once a second at most; the second refusal is of
  // the same kind as the first, and is held back too within that second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::string no_transfer = "[file-transfer] received 16384 bytes from device-a, but no transfer is active";
  EXPECT_TRUE(err.starts_with("[file-transfer] " + lie_refusal + "\n" + no_transfer + "\n")) << err;
  std::size_t chunk_lines = 0;
  for (std::size_t at = err.find(no_transfer); at != std::string::npos; at = err.find(no_transfer, at + 1)) {
    ++chunk_lines;
  }
  EXPECT_LE(chunk_lines, 1u + seconds.count()) << err;
  EXPECT_NE(err.find("[file-transfer] completion for unknown transfer t-lie\n"), std::string::npos) << err;
  EXPECT_EQ(entries(mount_point), std::vector<std::string>{});
  EXPECT_EQ(usage_of(mount_point).free_blocks, before.free_blocks);

  // What fits is received there.
  const std::string data = pattern_bytes(1024 * 1024);
  auto fits = h.send(h.write_source("fits.bin", data));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(read_text_file(folder / "fits.bin"), data);
}

std::vector<FileTransferEvent> without_progress(const std::vector<FileTransferEvent>& events) {
  std::vector<FileTransferEvent> out;
  for (const auto& e : events) {
    if (!std::holds_alternative<FileTransferProgress>(e)) {
      out.push_back(e);
    }
  }
  return out;
}

// The child's part: two peers announce 5 MiB each on an 8 MiB tmpfs at the
// same time; one is taken, the other refused at once, since the first one's
// file will take that space. What a transfer has written no longer counts
// as promised, and an abandoned transfer's promise ends with it.
void race_on_small_tmpfs(const std::filesystem::path& mount_point) {
  ASSERT_EQ(::mount("quillbay-test", mount_point.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  constexpr std::uint64_t MiB = 1024 * 1024;
  TransferHarness h;
  ASSERT_TRUE(replace_receive_directory(*h.cell, mount_point / "Quillbay"));
  auto settled = [&](std::size_t count) {
    return without_progress(
        h.b_log->wait_for([&](const auto& events) { return without_progress(events).size() >= count; }));
  };
  auto start = [&](std::string peer, std::string id, std::string name, std::uint64_t size) {
    return h.b_receiver.start_transfer(std::move(peer), std::move(id), std::move(name), size);
  };

  h.run<void>([&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (start("device-a", "t-a", "a.bin", 5 * MiB) && start("device-c", "t-c", "c.bin", 5 * MiB));
  });
  auto events = settled(3);
  // In either order: the loser's start and refusal, the winner's start.
  const auto failed =
      std::ranges::find_if(events, [](const auto& e) { return std::holds_alternative<FileTransferFailed>(e); });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(std::ranges::count(kinds(events), "started"), 2);
  const auto refused = std::get<FileTransferFailed>(*failed);
  const std::string loser = refused.device_id;
  const std::string winner = loser == "device-a" ? "device-c" : "device-a";
  const std::string loser_name = loser == "device-a" ? "a.bin" : "c.bin";
  EXPECT_EQ(refused.message, "Not enough free space for " + loser_name + ": 5.0 MiB needed, 3.0 MiB available");

  // 2 MiB of the winner's file written: 6 MiB free, 3 MiB of them promised
  // (or a batch more of each while its write is on its way).
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    const std::vector<std::uint8_t> chunk(TRANSFER_CHUNK_SIZE, 0x5a);
    for (std::uint64_t sent = 0; sent < 2 * MiB; sent += chunk.size()) {
      co_await h.b_receiver.receive_chunk(winner, chunk);
    }
    co_await start(loser, "t-2", "second.bin", 5 * MiB / 2);
  });
  events = settled(4);
  EXPECT_EQ(kinds(events).back(), "started");

  // The abandoned transfer's file and promise go: 8 MiB free, 2.5 MiB promised.
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.abort_peer_transfer(winner);
    co_await start(winner, "t-3", "third.bin", 5 * MiB);
  });
  events = settled(6);
  EXPECT_EQ(kinds({events.begin() + 3, events.end()}), (std::vector<std::string>{"started", "failed", "started"}));
  EXPECT_EQ(std::get<FileTransferFailed>(events[4]).message, transfer_abandoned_message);
}

// Runs the current test again as a child in a private mount namespace, with
// the folder for its tmpfs named in the environment, and checks that it
// passed.
void run_again_in_mount_namespace() {
  TempDir temp;
  std::filesystem::create_directories(temp / "fs");
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(length, 0);
  self.resize(static_cast<std::size_t>(length));
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {
      "unshare", "-m", "--propagation",
      "private", self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  std::vector<std::string> variables = {std::string(mount_variable) + "=" + (temp / "fs").string()};
  for (char** entry = environ; *entry; ++entry) {
    variables.emplace_back(*entry);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const auto log = temp / "child.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string output = read_text_file(log);
  ASSERT_TRUE(ended) << "the child did not end within 120 s:\n" << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST(ReceiverFreeSpaceOnTmpfs, OversizedStartsAreRefusedAtOnceAndNothingIsWritten) {
  if (const char* mount_point = std::getenv(mount_variable)) {
    receive_on_small_tmpfs(mount_point);
    return;
  }
  run_again_in_mount_namespace();
}

TEST(ReceiverFreeSpaceOnTmpfs, SpaceIsPromisedToTheTransfersInProgress) {
  if (const char* mount_point = std::getenv(mount_variable)) {
    race_on_small_tmpfs(mount_point);
    return;
  }
  run_again_in_mount_namespace();
}

}  // namespace
}  // namespace quillbay::testing
