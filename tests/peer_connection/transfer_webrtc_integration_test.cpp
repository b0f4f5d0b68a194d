// The transfer cases over two WebRTC connections in this process, joined
// over loopback with offer, answer and candidates handed across directly.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "peer_connection/transfer_channel_cases.hpp"
#include "support/eventually.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/peers.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

testing::ChannelPair webrtc_channel_pair(Runtime& runtime, std::size_t) {
  auto pair = std::make_shared<testing::Pair>(testing::negotiate_pair(runtime));
  std::shared_ptr<DataChannel> answerer_channel;
  if (pair->answerer->channels.wait_for_count(1, network_wait)) {
    answerer_channel = pair->answerer->channels.values().front();
  }
  if (!answerer_channel || !eventually([&] { return pair->offerer_channel->is_open(); }, network_wait)) {
    testing::close_pair(runtime, *pair);
    throw std::runtime_error("the data channel did not open on both sides");
  }
  testing::ChannelPair out;
  out.a = pair->offerer_channel;
  out.b = answerer_channel;
  out.teardown = [&runtime, pair] { testing::close_pair(runtime, *pair); };
  return out;
}

QB_INSTANTIATE_TRANSFER_CASES(WebRtc, (testing::ChannelKind{"webrtc", webrtc_channel_pair,
                                                            &testing::network_isolation_problem}));

}  // namespace
}  // namespace quillbay::testing
