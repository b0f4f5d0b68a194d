#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peer_connection/manager.hpp"
#include "support/private_network.hpp"
#include "webrtc/support/page_server.hpp"
#include "webrtc/support/peers.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page's side: a browser peer connection that offers or answers as
// the test asks, and sends every message back on the channel it came on.
constexpr const char* test_page = R"html(<!doctype html>
<html><body><script>
const role = new URLSearchParams(location.search).get('role');
const post = (m) => fetch('/signal', {method: 'POST', body: JSON.stringify(m)});
const log = (t) => post({type: 'log', text: String(t)});
const echo = (dc) => {
  dc.binaryType = 'arraybuffer';
  dc.onopen = () => log('open');
  dc.onclose = () => log('close');
  dc.onmessage = (e) => dc.send(e.data);
};
(async () => {
  try {
    log('started');
    // Without a media permission Chromium gathers no candidates.
    window.stream = await navigator.mediaDevices.getUserMedia({audio: true});
    log('media');
    const pc = window.pc = new RTCPeerConnection({iceServers: []});
    pc.onicecandidate = (e) => {
      if (e.candidate) {
        post({type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
              sdpMLineIndex: e.candidate.sdpMLineIndex});
      }
    };
    pc.onconnectionstatechange = () => log('state ' + pc.connectionState);
    if (role === 'offer') {
      window.dc = pc.createDataChannel('quill-bay');
      echo(window.dc);
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      post({type: 'offer', sdp: offer.sdp});
    } else {
      pc.ondatachannel = (e) => { window.dc = e.channel; echo(e.channel); };
    }
    const pending = [];
    let remoteSet = false;
    const setRemote = async (description) => {
      await pc.setRemoteDescription(description);
      remoteSet = true;
      for (const c of pending.splice(0)) await pc.addIceCandidate(c);
    };
    for (;;) {
      const messages = await (await fetch('/poll')).json();
      for (const m of messages) {
        if (m.type === 'offer') {
          await setRemote({type: 'offer', sdp: m.sdp});
          const answer = await pc.createAnswer();
          await pc.setLocalDescription(answer);
          post({type: 'answer', sdp: answer.sdp});
        } else if (m.type === 'answer') {
          await setRemote({type: 'answer', sdp: m.sdp});
        } else if (m.type === 'candidate') {
          const c = {candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex,
                     usernameFragment: m.usernameFragment};
          if (remoteSet) await pc.addIceCandidate(c); else pending.push(c);
        }
      }
    }
  } catch (e) {
    log('error ' + e);
  }
})();
</script></body></html>
)html";

class ChromiumPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QB_REQUIRE_PRIVATE_NETWORK();
    if (!testing::Chromium::available()) {
      GTEST_SKIP() << "chromium is not installed";
    }
    runtime.start();
    server = std::make_unique<testing::PageServer>(test_page);
  }

  void TearDown() override {
    stop = true;
    if (pump.joinable()) {
      pump.join();
    }
    if (connection) {
      EXPECT_TRUE(run_on(runtime, connection->close(), 10s).has_value());
    }
    if (HasFailure()) {
      for (const auto& line : logs.values()) {
        std::printf("page: %s\n", line.c_str());
      }
      if (browser) {
        std::printf("chromium's output:\n%s\n", browser->output().c_str());
      }
    }
    browser.reset();
    server.reset();
  }

  // Starts our connection and the page; the page offers or answers.
  void start(bool page_offers) {
    auto created = create_peer_connection(runtime.executor(), {});
    ASSERT_TRUE(created.has_value()) << created.error();
    connection = *created;
    peer = testing::PeerProbe::attach("quillbay", connection);
    // Our candidates reach the page in the form that the manager relays.
    peer->forward_candidates_to([this](IceCandidate candidate) -> boost::asio::awaitable<VoidResult> {
      const CandidatePayload payload = to_candidate_payload(std::move(candidate));
      json message = {{"type", "candidate"}, {"candidate", payload.candidate}};
      message["sdpMid"] = payload.sdp_mid ? json(*payload.sdp_mid) : json(nullptr);
      message["sdpMLineIndex"] = payload.sdp_mline_index ? json(*payload.sdp_mline_index) : json(nullptr);
      message["usernameFragment"] = payload.username_fragment ? json(*payload.username_fragment) : json(nullptr);
      server->to_page(message.dump());
      co_return VoidResult{};
    });
    run_on(runtime, peer->remote_ready());  // the page holds early candidates itself
    if (!page_offers) {
      auto offer = run_on(runtime, [this]() -> boost::asio::awaitable<Result<SessionDescription>> {
        auto channel = co_await connection->create_data_channel("quill-bay");
        if (!channel) {
          co_return failure(channel.error());
        }
        offerer_channel = *channel;
        auto description = co_await connection->create_offer();
        if (description) {
          if (auto set = co_await connection->set_local_description(*description); !set) {
            co_return failure(set.error());
          }
        }
        co_return description;
      }());
      ASSERT_TRUE(offer.has_value()) << offer.error();
      server->to_page(json{{"type", "offer"}, {"sdp", offer->sdp}}.dump());
    }
    started = std::chrono::steady_clock::now();
    browser = std::make_unique<testing::Chromium>("http://127.0.0.1:" + std::to_string(server->port()) +
                                                  "/?role=" + (page_offers ? "offer" : "answer"));
    pump = std::thread([this] { relay_from_page(); });
  }

  // Applies what the page sends: its description and its candidates.
  void relay_from_page() {
    std::size_t next = 0;
    bool remote_set = false;
    std::vector<IceCandidate> held;
    while (!stop) {
      if (!server->from_page.wait_for_count(next + 1, 100ms)) {
        continue;
      }
      const json message = json::parse(server->from_page.values()[next++]);
      const std::string type = message.value("type", "");
      if (type == "log") {
        logs.add(message.value("text", ""));
      } else if (type == "offer" || type == "answer") {
        const SdpType sdp_type = type == "offer" ? SdpType::offer : SdpType::answer;
        auto applied = run_on(runtime, [&]() -> boost::asio::awaitable<std::string> {
          auto description = parse_session_description(sdp_type, message.at("sdp").get<std::string>());
          if (!description) {
            co_return description.error();
          }
          if (auto set = co_await connection->set_remote_description(*description); !set) {
            co_return set.error();
          }
          for (auto& candidate : held) {
            if (auto added = co_await connection->add_ice_candidate(std::move(candidate)); !added) {
              co_return added.error();
            }
          }
          held.clear();
          if (sdp_type == SdpType::offer) {
            auto answer = co_await connection->create_answer();
            if (!answer) {
              co_return answer.error();
            }
            if (auto set = co_await connection->set_local_description(*answer); !set) {
              co_return set.error();
            }
            server->to_page(json{{"type", "answer"}, {"sdp", answer->sdp}}.dump());
          }
          co_return "";
        }());
        EXPECT_EQ(applied, "") << type;
        remote_set = true;
      } else if (type == "candidate") {
        IceCandidate candidate{message.at("candidate").get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
        if (message["sdpMid"].is_string()) {
          candidate.sdp_mid = message["sdpMid"].get<std::string>();
        }
        if (message["sdpMLineIndex"].is_number()) {
          candidate.sdp_mline_index = message["sdpMLineIndex"].get<std::uint16_t>();
        }
        if (remote_set) {
          auto added = run_on(runtime, connection->add_ice_candidate(candidate));
          EXPECT_TRUE(added.has_value()) << candidate.candidate << ": " << added.error();
        } else {
          held.push_back(std::move(candidate));
        }
      }
    }
  }

  // Sends text and binary messages; the page sends each back.
  void exchange(const std::shared_ptr<DataChannel>& channel) {
    auto probe = testing::ChannelProbe::attach(channel);
    ASSERT_TRUE(probe->wait_open(network_wait));
    std::printf("channel open %.0f ms after the page was started\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    std::vector<DataChannelMessage> sent;
    auto add_text = [&](std::string text) { sent.push_back({true, {text.begin(), text.end()}}); };
    auto add_binary = [&](std::size_t size) {
      DataChannelMessage message{false, std::vector<std::uint8_t>(size)};
      for (std::size_t i = 0; i < size; ++i) {
        message.data[i] = static_cast<std::uint8_t>(i * 13 + size);
      }
      sent.push_back(std::move(message));
    };
    add_text("hello from quillbay \xc3\xa9\xe2\x82\xac");
    add_binary(16 * 1024);
    add_binary(1);
    add_text(std::string(20000, 'q'));
    for (int i = 0; i < 50; ++i) {
      add_binary(1000 + i);
      add_text("numbered " + std::to_string(i));
    }
    auto send_all = [&]() -> boost::asio::awaitable<std::string> {
      for (const auto& message : sent) {
        auto result = message.is_string
                          ? co_await channel->send_text(std::string(message.data.begin(), message.data.end()))
                          : co_await channel->send_binary(message.data);
        if (!result) {
          co_return result.error();
        }
      }
      co_return "";
    };
    EXPECT_EQ(run_on(runtime, send_all()), "");
    ASSERT_TRUE(probe->messages.wait_for_count(sent.size(), network_wait)) << probe->messages.size() << " came back";
    const auto echoed = probe->messages.values();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(echoed[i].is_string, sent[i].is_string) << i;
      EXPECT_EQ(echoed[i].data, sent[i].data) << i;
    }
    // Our end sealed with its own record layer, having opened Chromium's
    // records with it.
    EXPECT_GT(connection->own_records_sealed(), 0u);
    // The page took every candidate and description without an error.
    for (const auto& line : logs.values()) {
      EXPECT_FALSE(line.starts_with("error")) << line;
    }
  }

  Runtime runtime{4};
  std::unique_ptr<testing::PageServer> server;
  std::unique_ptr<testing::Chromium> browser;
  std::shared_ptr<PeerConnection> connection;
  std::shared_ptr<testing::PeerProbe> peer;
  std::shared_ptr<DataChannel> offerer_channel;
  std::thread pump;
  std::atomic<bool> stop{false};
  testing::Recorder<std::string> logs;
  std::chrono::steady_clock::time_point started;
};

TEST_F(ChromiumPeer, ChromiumOffersAndWeAnswer) {
  start(true);
  ASSERT_TRUE(peer->channels.wait_for_count(1, network_wait)) << "no channel from chromium";
  EXPECT_EQ(peer->channel_open_on_arrival.values(), std::vector<bool>{true});
  auto channel = peer->channels.values().front();
  EXPECT_EQ(channel->label(), "quill-bay");
  exchange(channel);
  EXPECT_TRUE(peer->states.wait_for_value(RtcPeerConnectionState::connected, network_wait));
}

TEST_F(ChromiumPeer, WeOfferAndChromiumAnswers) {
  start(false);
  ASSERT_TRUE(offerer_channel);
  exchange(offerer_channel);
  EXPECT_TRUE(peer->states.wait_for_value(RtcPeerConnectionState::connected, network_wait));
  // Closing our channel closes it in the browser too.
  EXPECT_TRUE(run_on(runtime, offerer_channel->close()).has_value());
  EXPECT_TRUE(logs.wait_for_value("close", network_wait));
}

}  // namespace
}  // namespace quillbay::testing
