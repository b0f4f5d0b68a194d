#include "webrtc/sctp/pacer.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quillbay::webrtc_detail {
namespace {

constexpr std::uint8_t data_chunk = 0;
constexpr std::uint8_t sack_chunk = 3;
constexpr std::uint8_t heartbeat_chunk = 4;

// An SCTP packet of `size` bytes: the common header, then one chunk of
// `type` filling the rest (its first four bytes `tsn`), or all but 20
// bytes of it, with a chunk of `second_type` in those.
std::vector<std::uint8_t> packet(std::uint8_t type, std::uint32_t tsn, std::size_t size = 1200,
                                 std::uint8_t second_type = 0xff, std::uint32_t second_tsn = 0) {
  // Written whole, then cut to `size`: a packet may end inside its chunk.
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 32), 0xab);
  const std::size_t second = second_type == 0xff ? 0 : 20;
  auto chunk = [&](std::size_t at, std::uint8_t t, std::uint32_t number, std::size_t length) {
    p[at] = t;
    p[at + 1] = 0;
    p[at + 2] = static_cast<std::uint8_t>(length >> 8);
    p[at + 3] = static_cast<std::uint8_t>(length);
    for (int i = 0; i < 4; ++i) {
      p[at + 4 + i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
    }
  };
  chunk(12, type, tsn, size - 12 - second);
  if (second != 0) {
    chunk(size - second, second_type, second_tsn, second);
  }
  p.resize(size);
  return p;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> p, std::size_t size) {
  p.resize(size);
  return p;
}

// The first TSN of each packet released, in order.
std::vector<std::uint32_t> released_tsns(Pacer& pacer, std::int64_t now) {
  std::vector<std::uint32_t> tsns;
  pacer.release(now, [&](const std::uint8_t* data, std::size_t) {
    tsns.push_back((std::uint32_t{data[16]} << 24) | (std::uint32_t{data[17]} << 16) | (std::uint32_t{data[18]} << 8) |
                   data[19]);
  });
  return tsns;
}

TEST(Pacer, SortsPacketsByWhatTheyCarry) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    Pacer::Kind expected;
  };
  Pacer pacer;
  const Case cases[] = {
      {"the first data", packet(data_chunk, 100), Pacer::Kind::data},
      {"new data", packet(data_chunk, 101), Pacer::Kind::data},
      {"a SACK", packet(sack_chunk, 0, 40), Pacer::Kind::control},
      {"a heartbeat", packet(heartbeat_chunk, 0, 60), Pacer::Kind::control},
      {"data sent again", packet(data_chunk, 100), Pacer::Kind::data_again},
      {"a SACK with new data bundled", packet(sack_chunk, 0, 1200, data_chunk, 102), Pacer::Kind::data},
      {"new data past a wrap of the TSN", packet(data_chunk, 102u + 0x7fffffffu), Pacer::Kind::data},
      {"old data from before the wrap", packet(data_chunk, 102), Pacer::Kind::data_again},
      {"a chunk cut off before its TSN", cut(packet(data_chunk, 103), 18), Pacer::Kind::control},
      {"a chunk whose length is short of its header", packet(data_chunk, 103, 15), Pacer::Kind::control},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pacer.classify(c.packet.data(), c.packet.size()), c.expected) << c.what;
  }
}

TEST(Pacer, PassesEverythingWithoutARate) {
  Pacer pacer;
  for (std::uint32_t tsn = 0; tsn < 1000; ++tsn) {
    const auto p = packet(data_chunk, tsn);
    ASSERT_TRUE(pacer.offer(p.data(), p.size(), 0));
  }
  EXPECT_TRUE(pacer.empty());
  EXPECT_FALSE(pacer.next_due(0).has_value());
}

TEST(Pacer, SpacesDataAtTheRateAfterOneBurst) {
  // 1.2 MB/s: one 1200-byte packet a millisecond, a burst of four.
  Pacer pacer;
  pacer.set_rate(1'200'000, 0);
  std::uint32_t tsn = 1;
  int passed = 0;
  for (; tsn <= 20; ++tsn) {
    const auto p = packet(data_chunk, tsn);
    passed += pacer.offer(p.data(), p.size(), 0) ? 1 : 0;
  }
  EXPECT_EQ(passed, 4);
  EXPECT_EQ(pacer.queued_bytes(), 16u * 1200);

  // Acknowledgements never wait behind the data.
  const auto sack = packet(sack_chunk, 0, 48);
  EXPECT_TRUE(pacer.offer(sack.data(), sack.size(), 0));

  // Then one a millisecond (the first as soon as the burst is paid for), at
  // the time next_due says, in order.
  std::vector<std::uint32_t> order;
  std::int64_t now = 0;
  for (int i = 0; i < 16; ++i) {
    const auto due = pacer.next_due(now);
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(*due, 1 + 1000 * i) << "packet " << i;
    EXPECT_TRUE(released_tsns(pacer, *due - 1).empty()) << "early, packet " << i;
    const auto got = released_tsns(pacer, *due);
    ASSERT_EQ(got.size(), 1u) << "packet " << i;
    order.push_back(got[0]);
    now = *due;
  }
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], 5 + i);
  }
  EXPECT_TRUE(pacer.empty());
  EXPECT_FALSE(pacer.next_due(now).has_value());
}

TEST(Pacer, SendsDataAgainAheadOfNewData) {
  Pacer pacer;
  pacer.set_rate(1'200'000, 0);
  for (std::uint32_t tsn = 1; tsn <= 8; ++tsn) {
    const auto p = packet(data_chunk, tsn);
    pacer.offer(p.data(), p.size(), 0);
  }
  const auto again = packet(data_chunk, 2);
  EXPECT_FALSE(pacer.offer(again.data(), again.size(), 0));
  EXPECT_EQ(released_tsns(pacer, 1000), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(released_tsns(pacer, 2000), (std::vector<std::uint32_t>{5}));
}

TEST(Pacer, HoldsTheRateOverTimeAndFollowsItsChanges) {
  Pacer pacer;
  pacer.set_rate(12'000'000, 0);  // 10 packets a millisecond
  std::uint32_t tsn = 1;
  std::size_t sent = 0;
  auto offer_many = [&](std::int64_t now, int count) {
    for (int i = 0; i < count; ++i) {
      const auto p = packet(data_chunk, tsn++);
      sent += pacer.offer(p.data(), p.size(), now) ? p.size() : 0;
    }
  };
  auto release_until = [&](std::int64_t end) {
    std::int64_t now = 0;
    while (auto due = pacer.next_due(now)) {
      if (*due > end) break;
      now = *due;
      pacer.release(now, [&](const std::uint8_t*, std::size_t size) { sent += size; });
    }
  };
  offer_many(0, 2000);
  release_until(100'000);  // 100 ms
  // 1.2 MB in 100 ms, and the first burst of a millisecond's worth.
  EXPECT_GE(sent, 1'200'000u);
  EXPECT_LE(sent, 1'200'000u + 12'000 + 1200);

  // Half the rate: half as much in the next 100 ms.
  pacer.set_rate(6'000'000, 100'000);
  const std::size_t before = sent;
  release_until(200'000);
  EXPECT_GE(sent - before, 600'000u - 1200);
  EXPECT_LE(sent - before, 600'000u + 1200);

  // Unpaced: all that waits is due at once.
  pacer.set_rate(0, 200'000);
  EXPECT_EQ(pacer.next_due(200'000), std::optional<std::int64_t>(200'000));
  pacer.release(200'000, [&](const std::uint8_t*, std::size_t size) { sent += size; });
  EXPECT_TRUE(pacer.empty());
  EXPECT_EQ(sent, 2000u * 1200);
}

}  // namespace
}  // namespace quillbay::webrtc_detail
