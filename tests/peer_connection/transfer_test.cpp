// The transfer cases over the in-memory pair, and the cases that need its
// switches (failing sends, its buffer of one message) or no channel at all.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "peer_connection/transfer_channel_cases.hpp"
#include "support/file_size_limit.hpp"
#include "support/unprivileged_user.hpp"

namespace quillbay::testing {
namespace {

QB_INSTANTIATE_TRANSFER_CASES(Memory, (testing::ChannelKind{"memory", testing::memory_channel_pair}));

TEST(ReceiverFinalize, LinkFallbackAlsoNeverOverwrites) {
  testing::TempDir dir;
  write_text_file(dir / "a.txt", "old");
  write_text_file(dir / "a (1).txt", "old 1");
  write_text_file(dir / ".a.txt.t.part", "new");
  std::filesystem::path final_path = dir / "a.txt";
  auto error = move_into_place(dir / ".a.txt.t.part", final_path, "a.txt", false);
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(final_path, dir / "a (2).txt");
  EXPECT_EQ(read_text_file(dir / "a.txt"), "old");
  EXPECT_EQ(read_text_file(dir / "a (1).txt"), "old 1");
  EXPECT_EQ(read_text_file(dir / "a (2).txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / ".a.txt.t.part"));
}

// A link in the receive folder takes its name whatever it points to, when
// the name is chosen at start and when it is chosen again at the move; the
// link itself is left as it was.
TEST(ReceiverFinalize, LinksTakeTheirNames) {
  struct Case {
    const char* label;
    const char* target;  // relative to the receive folder
  };
  const Case cases[] = {
      {"dangling link", "nowhere"},
      {"link to itself", "photo.jpg"},
      {"link to a file", "other.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      TransferHarness h;
      std::filesystem::create_directories(h.receive_folder);
      write_text_file(h.receive_folder / "other.jpg", "other");
      std::filesystem::create_symlink(c.target, h.receive_folder / "photo.jpg");
      auto id = h.send(h.write_source("photo.jpg", "new data"));
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(read_text_file(h.receive_folder / "photo (1).jpg"), "new data");
      EXPECT_EQ(std::filesystem::read_symlink(h.receive_folder / "photo.jpg"), c.target);
      EXPECT_EQ(read_text_file(h.receive_folder / "other.jpg"), "other");
      EXPECT_EQ(kinds(h.b_log->wait_for_end()).back(), "completed");
    }
    // A link that appeared after the name was chosen.
    testing::TempDir dir;
    write_text_file(dir / "other.jpg", "other");
    write_text_file(dir / ".photo.jpg.t.part", "new");
    std::filesystem::path final_path = dir / "photo.jpg";
    std::filesystem::create_symlink(c.target, final_path);
    auto error = move_into_place(dir / ".photo.jpg.t.part", final_path, "photo.jpg", true);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(final_path, dir / "photo (1).jpg");
    EXPECT_EQ(read_text_file(dir / "photo (1).jpg"), "new");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "photo.jpg"), c.target);
  }
}

// An abandon that overtakes a start must not leave a transfer behind that
// refuses every later start from that peer.
TEST(ReceiverStart, AbandonDuringStartLeavesNothingBehind) {
  testing::TempDir temp;
  Runtime runtime(1);
  runtime.start();
  auto bus = create_event_bus();
  TransferReceiver receiver(std::make_shared<ReceiveDirectoryCell>(temp / "in"), bus);
  testing::EventLog log(bus);
  std::promise<void> start_done;
  std::promise<void> abort_done;
  ::testing::internal::CaptureStderr();
  // Both begin on the one worker thread, in this order: the abandon waits for
  // the start's first lookup and then runs while the start prepares its file.
  boost::asio::post(runtime.executor(), [&] {
    boost::asio::co_spawn(runtime.executor(), receiver.start_transfer("device-a", "t1", "a.bin", 1),
                          [&](std::exception_ptr) { start_done.set_value(); });
    boost::asio::co_spawn(runtime.executor(), receiver.abort_peer_transfer("device-a"),
                          [&](std::exception_ptr) { abort_done.set_value(); });
  });
  start_done.get_future().wait();
  abort_done.get_future().wait();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[file-transfer] dropped transfer t1 from device-a because the peer's transfers were abandoned while it "
            "started\n");
  EXPECT_FALSE(has_part_file(temp / "in"));
  EXPECT_TRUE(log.events().empty());

  // The next start from that peer is accepted.
  std::promise<void> next_done;
  boost::asio::co_spawn(runtime.executor(), receiver.start_transfer("device-a", "t2", "a.bin", 1),
                        [&](std::exception_ptr) { next_done.set_value(); });
  next_done.get_future().wait();
  EXPECT_EQ(kinds(log.wait_for([](const auto& e) { return !e.empty(); })), std::vector<std::string>{"started"});
  std::promise<void> cleanup;
  boost::asio::co_spawn(runtime.executor(), receiver.abort_peer_transfer("device-a"),
                        [&](std::exception_ptr) { cleanup.set_value(); });
  cleanup.get_future().wait();
  EXPECT_FALSE(has_part_file(temp / "in"));
  // Nothing of the peer is kept once its starts are over.
  EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), receiver.peers_starting(), boost::asio::use_future).get(), 0u);
}

// What a hostile signaling server's made-up peers leave behind stays within
// a bound however many it mints: the lines of their failures within one
// second, and the receiver's record of their sessions that ended, some with
// a transfer under way.
TEST(ReceiverFloods, MadeUpPeersStayWithinBounds) {
  struct Case {
    const char* what;
    std::function<std::size_t(TransferHarness&)> flood;  // what is left, as a count
    std::size_t bound;
  };
  const Case cases[] = {
      {"5,000 ids failing within a second: lines written",
       [](TransferHarness&) {
         log::RepeatLimit limit;
         const auto t0 = std::chrono::steady_clock::now();
         std::size_t written = 0;
         for (int i = 0; i < 5000; ++i) {
           written +=
               limit.admit("receiver.cpp:1", "made-up-" + std::to_string(i), t0 + i * std::chrono::microseconds(190))
                   .has_value();
         }
         return written;
       },
       4097},
      {"10,000 peers' sessions ending, every tenth during a transfer: peers followed",
       [](TransferHarness& h) {
         for (int i = 0; i < 10000; ++i) {
           const std::string peer = "made-up-" + std::to_string(i);
           h.run<int>([&]() -> boost::asio::awaitable<int> {
             if (i % 10 == 0) {
               const std::string id = "t" + std::to_string(i);
               co_await h.b_receiver.start_transfer(peer, id, "a.bin", 10);
             }
             co_await h.b_receiver.abort_peer_transfer(peer);
             co_return 0;
           });
         }
         return h.run<std::size_t>([&] { return h.b_receiver.peers_starting(); });
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TransferHarness h;
    ::testing::internal::CaptureStderr();
    const std::size_t left = c.flood(h);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_LE(left, c.bound);
    EXPECT_FALSE(has_part_file(h.receive_folder));
  }
}

// A receive folder that takes no more, as a full disk: received bytes are
// written in the background, so the failed write ends the transfer when the
// next batch is handed over, or at the flush; nothing is left behind and no
// acknowledgement goes out.
TEST(ReceiverFailures, FailedWritesEndTheTransfer) {
  struct Case {
    std::size_t size;
    rlim_t limit;
    std::string message;  // with {id} for the transfer id
  };
  const Case cases[] = {
      {1000, 100, "Could not flush transfer {id}: File too large"},
      {4 * write_batch_size, write_batch_size / 2, "Could not write transfer {id}: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TransferHarness h(64, TransferTimings{.acknowledgement_timeout = std::chrono::milliseconds(200)});
    const auto source = h.write_source("a.bin", pattern_bytes(c.size));
    Result<std::string> result;
    {
      testing::FileSizeLimit limit(c.limit);
      result = h.send(source);
    }
    ASSERT_FALSE(result);
    const auto received = h.b_log->wait_for_end();
    const auto& started = std::get<FileTransferStarted>(received.front());
    std::string message = c.message;
    message.replace(message.find("{id}"), 4, started.transfer_id);
    EXPECT_EQ(std::get<FileTransferFailed>(received.back()).message, message);
    h.b_log->wait_for([&](const auto&) { return entries(h.receive_folder).empty(); });
    EXPECT_EQ(entries(h.receive_folder), std::vector<std::string>{});
    EXPECT_EQ(h.b_channel->sent_counts().first, 0u);
  }
}

// A temporary file that cannot be removed when its transfer is abandoned
// (the receive folder was made read-only meanwhile) is tried again when a
// session ends and when the program stops; only a folder that is still
// read-only by then keeps it.
TEST(ReceiverFailures, RemovalRefusedByAReadOnlyFolderIsTriedAgain) {
  struct Case {
    const char* name;
    bool writable_again;
    bool at_session_end;  // else when the program stops
    bool removed;
  };
  const Case cases[] = {
      {"writable again, then a session ends", true, true, true},
      {"writable again, then the program stops", true, false, true},
      {"still read-only when the program stops", false, false, false},
  };
  const std::string refused = "[file-transfer] could not remove temporary transfer file: Permission denied\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferHarness h;
    std::filesystem::create_directories(h.receive_folder);
    UnprivilegedUser user(h.temp.path());
    h.run<void>([&]() -> boost::asio::awaitable<void> {
      co_await h.b_receiver.start_transfer("device-a", "t1", "a.bin", 10);
      co_await h.b_receiver.receive_chunk("device-a", bytes_of("hello"));
    });
    ASSERT_TRUE(has_part_file(h.receive_folder));
    std::filesystem::permissions(h.receive_folder, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    ::testing::internal::CaptureStderr();
    h.run<void>([&]() { return h.b_receiver.abort_peer_transfer("device-a"); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[file-transfer] The connection closed before the file was complete.\n" + refused);
    ASSERT_TRUE(has_part_file(h.receive_folder));
    EXPECT_EQ(h.b_receiver.leftover_files()->paths().size(), 1u);

    if (c.writable_again) {
      std::filesystem::permissions(h.receive_folder, std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
    ::testing::internal::CaptureStderr();
    if (c.at_session_end) {
      h.run<void>([&]() { return h.b_receiver.abort_peer_transfer("device-c"); });
    } else {
      h.b_receiver.leftover_files()->remove_now();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.removed ? "" : refused);
    EXPECT_EQ(has_part_file(h.receive_folder), !c.removed);
    EXPECT_TRUE(h.b_receiver.leftover_files()->paths().empty());
    std::filesystem::permissions(h.receive_folder, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
}

TEST(ReceiverAcknowledgement, FailedSendKeepsTheFile) {
  TransferHarness h;
  h.b_memory->fail_sends("channel gone");
  ::testing::internal::CaptureStderr();
  h.run<void>([&]() -> boost::asio::awaitable<void> {
    co_await h.b_receiver.start_transfer("device-a", "t1", "a.txt", 2);
    co_await h.b_receiver.receive_chunk("device-a", bytes_of("hi"));
    co_await h.b_receiver.complete_transfer("device-a", h.b_channel, "t1", sha256_hex("hi"));
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[file-transfer] file t1 was saved, but acknowledgement could not be sent: "
            "Could not acknowledge transfer t1 to device-a: channel gone\n");
  EXPECT_EQ(read_text_file(h.receive_folder / "a.txt"), "hi");
  EXPECT_EQ(kinds_collapsed(h.b_log->wait_for_end()), (std::vector<std::string>{"started", "progress", "completed"}));
}

TEST(SenderFailures, SendFailuresEndTheTransfer) {
  struct Case {
    std::size_t successful_sends;  // before the switch fails them
    std::string message;           // with {id} for the transfer id
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {0, "Could not send a message to device-b: link down", {"started", "failed"}},
      {2, "Could not send file chunk for transfer {id}: link down", {"started", "failed"}},
      {4, "Could not send a message to device-b: link down", {"started", "progress", "failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.successful_sends);
    TransferHarness h;
    h.a_memory->fail_sends_after(c.successful_sends, "link down");
    // Three chunks: start, chunk, chunk, chunk, complete.
    auto result = h.send(h.write_source("a.bin", pattern_bytes(2 * TRANSFER_CHUNK_SIZE + 1)));
    ASSERT_FALSE(result);
    const auto events = h.a_log->wait_for_end();
    const auto& started = std::get<FileTransferStarted>(events.front());
    std::string message = c.message;
    if (auto at = message.find("{id}"); at != std::string::npos) {
      message.replace(at, 4, started.transfer_id);
    }
    EXPECT_EQ(result.error(), message);
    // Where no progress is certain, a slow machine may still see a timed one.
    auto seen = kinds_collapsed(events);
    if (std::ranges::find(c.kinds, "progress") == c.kinds.end()) {
      std::erase(seen, "progress");
    }
    EXPECT_EQ(seen, c.kinds);
    const auto& failed = std::get<FileTransferFailed>(events.back());
    EXPECT_EQ(failed.message, message);
    EXPECT_EQ(failed.file_name, std::optional<std::string>("a.bin"));
    EXPECT_TRUE(failed.outgoing);
    // An acknowledgement now finds no waiting transfer.
    ::testing::internal::CaptureStderr();
    h.run<void>([&]() { return h.a_sender.acknowledge(started.transfer_id); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[file-transfer] acknowledgement received for unknown transfer " + started.transfer_id + "\n");
  }
}

// The receiving end stops (as a stopped process does) once the sender has
// handed its last message to the channel, for many times the
// acknowledgement wait: that time does not count. Resumed, it acknowledges
// and both ends complete, one copy; closed instead, the channel is no longer
// silent and the wait times out.
TEST(SenderAcknowledgement, TimeThePeerIsSilentDoesNotCount) {
  constexpr auto wait = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    bool resume;  // else the channel is closed
  };
  for (const Case c : {Case{"resumed", true}, Case{"closed", false}}) {
    SCOPED_TRACE(c.name);
    TransferHarness h(64, TransferTimings{.acknowledgement_timeout = wait});
    h.b_memory->stop();
    auto sending = boost::asio::co_spawn(
        h.runtime.executor(),
        h.a_sender.transfer_file("device-b", h.a_channel, h.write_source("a.bin", "abc").string()),
        boost::asio::use_future);
    ASSERT_TRUE(eventually(
        [&] {
          return h.a_channel->sent_counts() == std::pair<std::size_t, std::size_t>{2, 1};
        },
        std::chrono::seconds(60)));
    std::this_thread::sleep_for(5 * wait);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the wait ended while the peer was silent";
    if (c.resume) {
      h.b_memory->resume();
    } else {
      h.run<VoidResult>([&]() { return h.a_channel->close(); });
    }
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto result = sending.get();
    const auto events = h.a_log->wait_for_end();
    if (c.resume) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(kinds(events).back(), "completed");
      EXPECT_EQ(kinds(h.b_log->wait_for_end()).back(), "completed");
      EXPECT_EQ(entries(h.receive_folder), std::vector<std::string>{"a.bin"});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Transfer " + std::get<FileTransferStarted>(events.front()).transfer_id +
                                    " timed out waiting for receiver acknowledgement");
    }
  }
}

// A file that changes size while it is sent: the sender fails without
// "complete". Growth makes the receiver fail on size (no temporary file);
// after shrinking, the receiver keeps its temporary file until the channel
// closes.
// A file that grows or shrinks while it is sent fails on the sender with
// what it read; "error" takes the place of "complete", so that the receiver
// ends its transfer too (its "failed" event, its part removed) and takes the
// next file over the same channel.
TEST(SenderFailures, FileThatChangesSize) {
  for (const bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    TransferHarness h(1);
    const std::size_t size = 40 * TRANSFER_CHUNK_SIZE;
    const auto source = h.write_source("a.bin", pattern_bytes(size));
    std::atomic<bool> changed{false};
    h.on_b_message = [&](const DataChannelMessage& m) {
      if (!m.is_string && !changed.exchange(true)) {
        if (grow) {
          std::ofstream(source, std::ios::binary | std::ios::app) << pattern_bytes(8 * TRANSFER_CHUNK_SIZE);
        } else {
          std::filesystem::resize_file(source, 20 * TRANSFER_CHUNK_SIZE);
        }
      }
    };
    auto result = h.send(source);
    ASSERT_FALSE(result);
    const auto sent = h.a_log->wait_for_end();
    const auto& started = std::get<FileTransferStarted>(sent.front());
    const std::uint64_t read = grow ? 48 * TRANSFER_CHUNK_SIZE : 20 * TRANSFER_CHUNK_SIZE;
    const std::string message = "Transfer " + started.transfer_id + " read " + std::to_string(read) +
                                " bytes, but the expected file size was " + std::to_string(size) + " bytes";
    EXPECT_EQ(result.error(), message);
    EXPECT_EQ(h.a_channel->sent_counts().first, 2u) << "\"start\" and \"error\", no \"complete\"";
    EXPECT_EQ(kinds(sent).front(), "started");
    EXPECT_EQ(kinds(sent).back(), "failed");

    const auto received = h.b_log->wait_for_end();
    ASSERT_EQ(kinds(received).back(), "failed");
    // A chunk past the size ends it first; otherwise the sender's "error" does.
    EXPECT_EQ(
        std::get<FileTransferFailed>(received.back()).message,
        grow ? "Transfer " + started.transfer_id + " exceeded its expected size of " + std::to_string(size) + " bytes"
             : message);
    EXPECT_TRUE(eventually([&] { return !has_part_file(h.receive_folder); }));

    const auto next = h.write_source("b.bin", pattern_bytes(3 * TRANSFER_CHUNK_SIZE + 5));
    auto again = h.send(next);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_text_file(h.receive_folder / "b.bin"), pattern_bytes(3 * TRANSFER_CHUNK_SIZE + 5));
    EXPECT_EQ(entries(h.receive_folder), std::vector<std::string>{"b.bin"});
  }
}

// The change time as the file system keeps it.
struct timespec status_changed(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ctim;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Waits until the file system's clock, which may move in coarse steps, has
// passed the change time of `path`, so that a write from now on moves it.
void wait_for_clock_past(const std::filesystem::path& path) {
  const auto probe = path.parent_path() / ".clock-probe";
  const struct timespec since = status_changed(path);
  ASSERT_TRUE(eventually(
      [&] {
        write_text_file(probe, "tick");
        return later(status_changed(probe), since);
      },
      std::chrono::seconds(5)));
  std::filesystem::remove(probe);
}

// A file rewritten in place while it is sent keeps its size, so everything
// seems to add up; the sender notices the change once it has read the file,
// fails, and its "complete" makes the receiver refuse the mixed content. A
// modification time put back after the rewrite (as rsync --inplace -t does)
// hides nothing: the change time cannot be put back.
TEST(SenderFailures, FileRewrittenInPlaceIsRefused) {
  for (const bool time_put_back : {false, true}) {
    SCOPED_TRACE(time_put_back ? "modification time put back" : "modification time moved");
    TransferHarness h(1);
    const std::size_t size = 40 * TRANSFER_CHUNK_SIZE;
    const auto source = h.write_source("a.bin", pattern_bytes(size));
    // Old enough that the rewrite gives it another time on any clock.
    std::filesystem::last_write_time(source, std::filesystem::last_write_time(source) - std::chrono::hours(24));
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    wait_for_clock_past(source);
    std::atomic<bool> rewritten{false};
    h.on_b_message = [&](const DataChannelMessage& m) {
      if (!m.is_string && !rewritten.exchange(true)) {
        {
          std::fstream file(source, std::ios::binary | std::ios::in | std::ios::out);
          file << std::string(size, 'x');
        }
        if (time_put_back) {
          const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
          EXPECT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
        }
      }
    };
    auto result = h.send(source);
    ASSERT_TRUE(rewritten.load());
    if (time_put_back) {
      struct stat after {};
      ASSERT_EQ(::stat(source.c_str(), &after), 0);
      ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      ASSERT_EQ(after.st_size, before.st_size);
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The file changed while it was being sent.");
    const auto sent = h.a_log->wait_for_end();
    const auto& started = std::get<FileTransferStarted>(sent.front());
    EXPECT_EQ(kinds_collapsed(sent), (std::vector<std::string>{"started", "progress", "failed"}));
    EXPECT_EQ(std::get<FileTransferFailed>(sent.back()).message, "The file changed while it was being sent.");
    EXPECT_EQ(h.a_channel->sent_counts(), (std::pair<std::size_t, std::size_t>{2, 40}));

    const auto received = h.b_log->wait_for_end();
    EXPECT_EQ(std::get<FileTransferFailed>(received.back()).message,
              "SHA-256 verification failed for transfer " + started.transfer_id);
    // The temporary file goes right after the event.
    h.b_log->wait_for([&](const auto&) { return entries(h.receive_folder).empty(); });
    EXPECT_EQ(entries(h.receive_folder), std::vector<std::string>{});
    EXPECT_EQ(h.b_channel->sent_counts().first, 0u);  // no acknowledgement
  }
}

}  // namespace
}  // namespace quillbay::testing
