#pragma once

// Transfer cases that hold over any pair of connected channels. A test
// program instantiates them for each kind of pair it can make, with
// QB_INSTANTIATE_TRANSFER_CASES(<prefix>, <ChannelKind>).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "peer_connection/file_names.hpp"
#include "peer_connection/transfer_harness.hpp"
#include "runtime/async_mutex.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

struct ChannelKind {
  std::string name;
  ChannelPairFactory factory;
  // Why such pairs cannot be made in this process, or nullptr; may be unset.
  const std::string* (*unavailable)() = nullptr;
};

inline void PrintTo(const ChannelKind& kind, std::ostream* out) { *out << kind.name; }

class TransferChannelTest : public ::testing::TestWithParam<ChannelKind> {
 protected:
  void SetUp() override {
    if (GetParam().unavailable != nullptr) {
      if (const std::string* problem = GetParam().unavailable()) {
        GTEST_SKIP() << *problem;
      }
    }
  }
  const ChannelPairFactory& factory() const { return GetParam().factory; }
};

}  // namespace quillbay::testing

namespace quillbay::testing {
namespace {

class TransferRoundTrip : public testing::TransferChannelTest {};
class ReceiverFinalize : public testing::TransferChannelTest {};
class ReceiverFailures : public testing::TransferChannelTest {};
class ReceiverStart : public testing::TransferChannelTest {};
class SenderFailures : public testing::TransferChannelTest {};
class SenderAcknowledgement : public testing::TransferChannelTest {};
class MessageHandling : public testing::TransferChannelTest {};

// Use inside namespace quillbay's unnamed namespace of the including file.
#define QB_INSTANTIATE_TRANSFER_CASES(prefix, kind)                                 \
  INSTANTIATE_TEST_SUITE_P(prefix, TransferRoundTrip, ::testing::Values(kind));     \
  INSTANTIATE_TEST_SUITE_P(prefix, ReceiverFinalize, ::testing::Values(kind));      \
  INSTANTIATE_TEST_SUITE_P(prefix, ReceiverFailures, ::testing::Values(kind));      \
  INSTANTIATE_TEST_SUITE_P(prefix, ReceiverStart, ::testing::Values(kind));         \
  INSTANTIATE_TEST_SUITE_P(prefix, SenderFailures, ::testing::Values(kind));        \
  INSTANTIATE_TEST_SUITE_P(prefix, SenderAcknowledgement, ::testing::Values(kind)); \
  INSTANTIATE_TEST_SUITE_P(prefix, MessageHandling, ::testing::Values(kind))

TEST_P(TransferRoundTrip, FilesArriveWhole) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{TRANSFER_CHUNK_SIZE, 1}, Case{5 * TRANSFER_CHUNK_SIZE + 123, 6}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    TransferHarness h(factory());
    const std::string data = pattern_bytes(c.size);
    const auto source = h.write_source("photo.jpg", data);

    auto id = h.send(source);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(id->starts_with("transfer-"));
    EXPECT_EQ(id->size(), 45u);
    EXPECT_EQ(*id, [&] {
      std::string lower = *id;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }());

    EXPECT_EQ(entries(h.receive_folder), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(read_text_file(h.receive_folder / "photo.jpg"), data);
    EXPECT_EQ(h.a_channel->sent_counts(), (std::pair<std::size_t, std::size_t>{2, c.chunks}));
    EXPECT_EQ(h.b_channel->sent_counts(), (std::pair<std::size_t, std::size_t>{1, 0}));

    // Sender: started, progress (throttled; the last at the total), completed.
    const auto sent = h.a_log->wait_for_end();
    const auto received = h.b_log->wait_for_end();
    const std::vector<std::string> expected = c.size == 0
                                                  ? std::vector<std::string>{"started", "completed"}
                                                  : std::vector<std::string>{"started", "progress", "completed"};
    EXPECT_EQ(kinds_collapsed(sent), expected);
    EXPECT_EQ(kinds_collapsed(received), expected);
    if (c.chunks == 1) {
      EXPECT_EQ(kinds(sent).size(), 3u);
      EXPECT_EQ(kinds(received).size(), 3u);
    }
    for (const auto* log : {&sent, &received}) {
      const bool outgoing = log == &sent;
      const auto& started = std::get<FileTransferStarted>(log->front());
      EXPECT_EQ(started.transfer_id, *id);
      EXPECT_EQ(started.device_id, outgoing ? "device-b" : "device-a");
      EXPECT_EQ(started.outgoing, outgoing);
      EXPECT_EQ(started.file_name, "photo.jpg");
      EXPECT_EQ(started.total_bytes, c.size);
      if (c.size > 0) {
        const auto& last_progress = std::get<FileTransferProgress>((*log)[log->size() - 2]);
        EXPECT_EQ(last_progress.transferred_bytes, c.size);
        EXPECT_EQ(last_progress.total_bytes, c.size);
        EXPECT_EQ(last_progress.outgoing, outgoing);
      }
      const auto& completed = std::get<FileTransferCompleted>(log->back());
      EXPECT_EQ(completed.transfer_id, *id);
      EXPECT_EQ(completed.file_name, "photo.jpg");
      EXPECT_EQ(completed.total_bytes, c.size);
      EXPECT_EQ(completed.outgoing, outgoing);
    }
  }
}

TEST_P(TransferRoundTrip, TakenNamesGetNumberedVariants) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string stored;
  };
  const Case cases[] = {
      {"photo.jpg", {"photo.jpg"}, "photo (1).jpg"},
      {"photo.jpg", {"photo.jpg", "photo (1).jpg"}, "photo (2).jpg"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".env", {".env"}, ".env (1)"},
      {"README", {"README/"}, "README (1)"},  // a folder takes the name as well
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferHarness h(factory());
    for (const auto& existing : c.existing) {
      if (existing.ends_with('/')) {
        std::filesystem::create_directories(h.receive_folder / existing);
      } else {
        write_text_file(h.receive_folder / existing, "old " + existing);
      }
    }
    auto id = h.send(h.write_source(c.name, "new data"));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(read_text_file(h.receive_folder / c.stored), "new data");
    for (const auto& existing : c.existing) {
      if (!existing.ends_with('/')) {
        EXPECT_EQ(read_text_file(h.receive_folder / existing), "old " + existing);
      }
    }
    // Events name the offered (sanitized) name, not the stored one.
    const auto received = h.b_log->wait_for_end();
    EXPECT_EQ(std::get<FileTransferCompleted>(received.back()).file_name, c.name);
  }
}

TEST_P(TransferRoundTrip, TwoTransfersOfOneNameInARow) {
  TransferHarness h(factory());
  const auto source = h.write_source("photo.jpg", "same");
  ASSERT_TRUE(h.send(source));
  ASSERT_TRUE(h.send(source));
  EXPECT_EQ(entries(h.receive_folder), (std::vector<std::string>{"photo (1).jpg", "photo.jpg"}));
}

TEST_P(TransferRoundTrip, LongNamesAreShortenedOnDiskOnly) {
  TransferHarness h(factory());
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "\xE6\x97\xA5";  // 300 bytes
  const std::string name = stem + ".txt";
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "transfer-long", name, 3);
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("abc"));
    co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "transfer-long", sha256_hex("abc"));
  });
  ASSERT_EQ(entries(h.receive_folder).size(), 1u);
  const std::string stored = entries(h.receive_folder).front();
  EXPECT_LE(stored.size(), max_file_name_bytes);
  EXPECT_TRUE(stored.ends_with(".txt"));
  EXPECT_EQ(sanitize_file_name(stored), stored);
  EXPECT_EQ(read_text_file(h.receive_folder / stored), "abc");
  const auto events = h.b_log->wait_for_end();
  EXPECT_EQ(std::get<FileTransferCompleted>(events.back()).file_name, name);
}

// A file that appears at the chosen name during the transfer is never
// replaced: the transfer takes the next free numbered name.
TEST_P(ReceiverFinalize, NeverOverwritesAFileThatAppearedMeanwhile) {
  TransferHarness h(factory());
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "t1", "photo.jpg", 3);
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("new"));
  });
  write_text_file(h.receive_folder / "photo.jpg", "someone else's");
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "t1", sha256_hex("new"));
  });
  EXPECT_EQ(read_text_file(h.receive_folder / "photo.jpg"), "someone else's");
  EXPECT_EQ(read_text_file(h.receive_folder / "photo (1).jpg"), "new");
  EXPECT_FALSE(has_part_file(h.receive_folder));
}

// Receiver-side failures publish one failed event with the sanitized name,
// send no acknowledgement and leave no temporary file.
TEST_P(ReceiverFailures, LeaveNoTemporaryFile) {
  struct Step {
    enum Kind { chunk, complete, error } kind;
    std::string data;  // chunk bytes, announced digest or error message
  };
  struct Case {
    std::string label;
    std::uint64_t size;
    std::vector<Step> steps;
    std::string message;  // empty: success
  };
  const std::string good = sha256_hex("0123456789");
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"oversize chunk", 10, {{Step::chunk, "0123456789X"}}, "Transfer t1 exceeded its expected size of 10 bytes"},
      {"oversize later chunk",
       10,
       {{Step::chunk, "01234"}, {Step::chunk, "567890"}},
       "Transfer t1 exceeded its expected size of 10 bytes"},
      {"digest mismatch",
       10,
       {{Step::chunk, "0123456789"}, {Step::complete, sha256_hex("x")}},
       "SHA-256 verification failed for transfer t1"},
      {"short digest",
       10,
       {{Step::chunk, "0123456789"}, {Step::complete, good.substr(1)}},
       "SHA-256 verification failed for transfer t1"},
      {"incomplete",
       10,
       {{Step::chunk, "012"}, {Step::complete, good}},
       "Transfer t1 was incomplete: received 3 of 10 bytes"},
      {"error from the sender",
       10,
       {{Step::chunk, "012"}, {Step::error, "Sender stopped: disk gone"}},
       "Sender stopped: disk gone"},
      {"upper-case digest", 10, {{Step::chunk, "01234"}, {Step::chunk, "56789"}, {Step::complete, upper}}, ""},
      {"empty chunk", 10, {{Step::chunk, ""}, {Step::chunk, "0123456789"}, {Step::complete, good}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TransferHarness h(factory());
    h.run<void>([&]() -> boost::asio::awaitable<void> {
      co_await h.b_receiver.start_transfer("device-a", "t1", "dir/report?.txt", c.size);
      for (const auto& step : c.steps) {
        if (step.kind == Step::chunk) {
          co_await h.b_receiver.receive_chunk("device-a", bytes_of(step.data));
        } else if (step.kind == Step::complete) {
          co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "t1", step.data);
        } else {
          co_await h.b_receiver.fail_transfer("device-a", "t1", step.data);
        }
      }
    });
    const auto events = h.b_log->wait_for_end();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(kinds(events).front(), "started");
    if (c.message.empty()) {
      EXPECT_EQ(kinds(events).back(), "completed");
      EXPECT_EQ(read_text_file(h.receive_folder / "report_.txt"), "0123456789");
      EXPECT_EQ(h.b_channel->sent_counts().first, 1u);
    } else {
      const auto& failed = std::get<FileTransferFailed>(events.back());
      EXPECT_EQ(failed.transfer_id, "t1");
      EXPECT_EQ(failed.device_id, "device-a");
      EXPECT_FALSE(failed.outgoing);
      EXPECT_EQ(failed.message, c.message);
      EXPECT_EQ(failed.file_name, std::optional<std::string>("report_.txt"));
      EXPECT_EQ(entries(h.receive_folder), std::vector<std::string>{});
      EXPECT_EQ(h.b_channel->sent_counts().first, 0u);
    }
  }
}

// A channel that closes mid-file ends the incoming transfer as failed, once,
// in the order of the other failures: log line, event, temporary file gone.
TEST_P(ReceiverFailures, ClosingMidFileReportsTheTransferFailedOnce) {
  TransferHarness h(factory());
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "t1", "dir/report?.txt", 10);
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("0123"));
  });
  ASSERT_TRUE(has_part_file(h.receive_folder));
  ::testing::internal::CaptureStderr();
  h.close();
  // A second abandon, as disconnecting after the close gives, finds nothing.
  h.run<void>([&]() { return h.b_receiver.abort_peer_transfer("device-a"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[file-transfer] The connection closed before the file was complete.\n");
  const auto events = h.b_log->wait_for_end();
  // A progress event comes between when the chunk came a progress interval
  // or more after the start (a slow machine).
  auto seen = kinds(events);
  std::erase(seen, "progress");
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "failed"}));
  const auto& failed = std::get<FileTransferFailed>(events.back());
  EXPECT_EQ(failed.transfer_id, "t1");
  EXPECT_EQ(failed.device_id, "device-a");
  EXPECT_FALSE(failed.outgoing);
  EXPECT_EQ(failed.message, "The connection closed before the file was complete.");
  EXPECT_EQ(failed.file_name, std::optional<std::string>("report_.txt"));
  EXPECT_EQ(entries(h.receive_folder), std::vector<std::string>{});
}

TEST_P(ReceiverFailures, LaterMessagesFindNoTransfer) {
  TransferHarness h(factory());
  ::testing::internal::CaptureStderr();
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "t1", "a.bin", 2);
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("abc"));
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("de"));
    co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "t1", sha256_hex("abc"));
    co_await h.b_receiver.fail_transfer("device-a", "t1", "gone");
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[file-transfer] Transfer t1 exceeded its expected size of 2 bytes\n"
            "[file-transfer] received 2 bytes from device-a, but no transfer is active\n"
            "[file-transfer] completion for unknown transfer t1\n"
            "[file-transfer] transfer t1 failed: gone\n"
            "[file-transfer] error for unknown transfer t1 from device-a\n");
  EXPECT_EQ(kinds(h.b_log->wait_for_end()), (std::vector<std::string>{"started", "failed"}));
}

TEST_P(ReceiverStart, SecondStartIsRefusedAndOtherIdsChangeNothing) {
  TransferHarness h(factory());
  ::testing::internal::CaptureStderr();
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "t1", "a.bin", 3);
    co_await h.b_receiver.start_transfer("device-a", "t2", "b.bin", 3);
    co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "t2", sha256_hex("abc"));
    co_await h.b_receiver.fail_transfer("device-a", "t2", "no");
    // Another peer's transfer runs side by side.
    co_await h.b_receiver.start_transfer("device-c", "t3", "a.bin", 0);
    co_await h.b_receiver.complete_transfer("device-c", h.b_channel, "t3", sha256_hex(""));
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("abc"));
    co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "t1", sha256_hex("abc"));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // (The acknowledgements that follow reach device A's sender, which waits for none.)
  EXPECT_TRUE(
      err.starts_with("[file-transfer] rejected transfer t2 from device-a because another transfer is already active\n"
                      "[file-transfer] completion for unknown transfer t2\n"
                      "[file-transfer] transfer t2 failed: no\n"
                      "[file-transfer] error for unknown transfer t2 from device-a\n"))
      << err;
  EXPECT_EQ(entries(h.receive_folder), (std::vector<std::string>{"a (1).bin", "a.bin"}));
}

TEST_P(ReceiverStart, FailuresToPrepareAreOnlyLogged) {
  TransferHarness h(factory());
  // The receive folder's parent is a file, so the folder cannot be made.
  write_text_file(h.temp / "blocker", "");
  ASSERT_TRUE(replace_receive_directory(*h.cell, h.temp / "blocker" / "received"));
  ::testing::internal::CaptureStderr();
  h.run<void>(
      [&]() -> boost::asio::awaitable<void> { co_await h.b_receiver.start_transfer("device-a", "t1", "a.bin", 3); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[file-transfer] could not create receive directory: ")) << err;
  EXPECT_TRUE(h.b_log->events().empty());
}

TEST_P(ReceiverStart, MissingFoldersAreCreated) {
  TransferHarness h(factory());
  ASSERT_TRUE(replace_receive_directory(*h.cell, h.temp / "deep" / "er" / "in"));
  ASSERT_TRUE(h.send(h.write_source("a.txt", "hello")));
  EXPECT_EQ(read_text_file(h.temp / "deep" / "er" / "in" / "a.txt"), "hello");
}

TEST_P(SenderFailures, BeforeStartNothingIsPublished) {
  TransferHarness h(factory());
  std::filesystem::create_directories(h.temp / "folder");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {(h.temp / "folder").string(), (h.temp / "folder").string() + " is not a regular file"},
      {(h.temp / "missing.txt").string(),
       "Could not read metadata for " + (h.temp / "missing.txt").string() + ": No such file or directory"},
      {(h.temp / "folder" / "..").string(),
       "Could not determine the file name for " + (h.temp / "folder" / "..").string()},
      {"", "Could not determine the file name for "},
  };
  for (const auto& c : cases) {
    auto result = h.send(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_TRUE(h.a_log->events().empty());
  EXPECT_EQ(h.a_channel->sent_counts(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_P(SenderFailures, MissingAcknowledgementTimesOut) {
  TransferHarness h(factory(), 64, TransferTimings{.acknowledgement_timeout = std::chrono::milliseconds(200)});
  // The receiving side reads nothing, so nobody acknowledges.
  h.b_channel->on_message([](DataChannelMessage) -> boost::asio::awaitable<void> { co_return; });
  const auto begun = std::chrono::steady_clock::now();
  auto result = h.send(h.write_source("a.bin", "abc"));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200));
  ASSERT_FALSE(result);
  const auto events = h.a_log->wait_for_end();
  const auto& started = std::get<FileTransferStarted>(events.front());
  EXPECT_EQ(result.error(), "Transfer " + started.transfer_id + " timed out waiting for receiver acknowledgement");
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"started", "progress", "failed"}));
  EXPECT_EQ(h.a_channel->sent_counts(), (std::pair<std::size_t, std::size_t>{2, 1}));
  // A late acknowledgement only logs.
  ::testing::internal::CaptureStderr();
  h.run<void>([&]() { return h.a_sender.acknowledge(started.transfer_id); });
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown transfer " + started.transfer_id),
            std::string::npos);
}

TEST_P(SenderAcknowledgement, EarlyAcknowledgementStillSendsEverything) {
  TransferHarness h(factory(), 1, TransferTimings{.acknowledgement_timeout = std::chrono::milliseconds(100)});
  // Acknowledge as soon as "start" arrives, before any chunk.
  h.on_b_message = [&](const DataChannelMessage& m) {
    if (m.is_string) {
      auto message = deserialize_transfer_message(std::string(m.data.begin(), m.data.end()));
      if (message && std::holds_alternative<TransferStart>(*message)) {
        boost::asio::co_spawn(h.runtime.executor(),
                              h.a_sender.acknowledge(std::get<TransferStart>(*message).transfer_id),
                              boost::asio::detached);
      }
    }
  };
  auto result = h.send(h.write_source("a.bin", pattern_bytes(4 * TRANSFER_CHUNK_SIZE)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(h.a_channel->sent_counts(), (std::pair<std::size_t, std::size_t>{2, 4}));
  EXPECT_EQ(kinds(h.b_log->wait_for_end()).back(), "completed");
}

// An acknowledgement that takes the table entry just before the deadline
// passes wins: the transfer succeeds rather than timing out.
TEST_P(SenderAcknowledgement, AcknowledgementThatBeatsTheDeadlineWins) {
  TransferHarness h(factory(), 64, TransferTimings{.acknowledgement_timeout = std::chrono::seconds(2)});
  h.b_channel->on_message([](DataChannelMessage) -> boost::asio::awaitable<void> { co_return; });
  // Hold the table's lock once the transfer has its entry ("start" is sent
  // after it), so that the acknowledgement queues for it first and the
  // sender's deadline handling queues behind it.
  auto& mutex = h.a_sender.pending_acknowledgements()->mutex;
  std::optional<AsyncMutex::Guard> held;
  auto sending = boost::asio::co_spawn(
      h.runtime.executor(), h.a_sender.transfer_file("device-b", h.a_channel, h.write_source("a.bin", "abc").string()),
      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return !h.a_log->events().empty(); }, std::chrono::seconds(60)));
  held = mutex.try_lock();
  ASSERT_TRUE(held);
  const std::string id = std::get<FileTransferStarted>(h.a_log->events().front()).transfer_id;
  boost::asio::co_spawn(h.runtime.executor(), h.a_sender.acknowledge(id), boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }, std::chrono::seconds(60)));
  // The deadline passes and its handling queues too.
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(h.a_channel->sent_counts().first, 2u);  // "complete" has gone out
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held->unlock();

  auto result = sending.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, id);
  EXPECT_EQ(kinds(h.a_log->wait_for_end()), (std::vector<std::string>{"started", "progress", "completed"}));
}

TEST_P(MessageHandling, RoutesAndLogsControlMessages) {
  TransferHarness h(factory());
  auto deliver = [&](bool is_string, std::string bytes, std::string peer = "device-a") {
    h.run<void>([&, is_string, bytes, peer]() {
      return handle_data_channel_message(peer, h.b_channel, h.b_receiver, h.b_sender,
                                         DataChannelMessage{is_string, bytes_of(bytes)});
    });
  };
  ::testing::internal::CaptureStderr();
  deliver(true, R"({"type":"acknowledged","transferId":"tx"})");
  deliver(true, R"({"type":"start","transferId":"t1","fileName":"a","fileSize":1} x)");
  // Another peer, since one peer's second line of a kind within a second is held back.
  deliver(true, R"({"type":"Start"})", "device-c");
  deliver(false, "abc");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < err.size()) {
      auto end = err.find('\n', pos);
      out.push_back(err.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u) << err;
  // "acknowledged" goes to the sender, never to the receiver.
  EXPECT_EQ(lines[0], "[file-transfer] acknowledgement received for unknown transfer tx");
  EXPECT_TRUE(lines[1].starts_with("[peer-connection] invalid control message from device-a: ")) << lines[1];
  EXPECT_EQ(lines[2],
            "[peer-connection] invalid control message from device-c: unknown variant `Start`, expected one of "
            "`start`, `complete`, `acknowledged`, `error`");
  EXPECT_EQ(lines[3], "[file-transfer] received 3 bytes from device-a, but no transfer is active");
  EXPECT_TRUE(h.b_log->events().empty());

  // Invalid UTF-8 in a name arrives as U+FFFD, and the name is then cleaned.
  deliver(true,
          "{\"type\":\"start\",\"transferId\":\"t1\",\"fileName\":\"a\xFF/b\xFE.txt\",\"fileSize\":0,"
          "\"chunkSize\":16384}");
  const auto events = h.b_log->wait_for([](const auto& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<FileTransferStarted>(events[0]).file_name, "b\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace quillbay::testing
