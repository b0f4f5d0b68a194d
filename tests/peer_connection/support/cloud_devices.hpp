#pragma once

// Devices of one account through the local cloud: signed ICE-server
// requests, a signaling session each, and connects between them as the
// connect command makes them.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "ice_servers/provider.hpp"
#include "peer_connection/manager_harness.hpp"
#include "runtime/runtime.hpp"
#include "signaling/service.hpp"
#include "support/fake_shell.hpp"
#include "support/local_cloud.hpp"

namespace quillbay::testing {

// Hands relayed messages to the manager and counts how they ended: "" for
// success, else the message.
class CountingRelay final : public RelayTarget {
 public:
  explicit CountingRelay(std::shared_ptr<PeerConnectionManager> manager) : manager_(std::move(manager)) {}

  boost::asio::awaitable<Result<std::string>> accept_offer(std::string device_id, std::string sdp,
                                                           CandidateSink sink) override {
    const std::string from = device_id;
    note(from, "offer");
    auto answer = co_await manager_->accept_offer(std::move(device_id), std::move(sdp), std::move(sink));
    note(from, answer ? "answered" : "refused");
    record(offers_, answer ? std::string() : answer.error());
    {
      std::lock_guard lock(mutex_);
      offer_outcomes_[from] = answer ? std::string() : answer.error();
    }
    co_return answer;
  }
  boost::asio::awaitable<VoidResult> accept_answer(std::string device_id, std::string sdp) override {
    co_return co_await manager_->accept_answer(std::move(device_id), std::move(sdp));
  }
  boost::asio::awaitable<VoidResult> add_remote_candidate(std::string device_id, CandidatePayload payload) override {
    note(device_id, "candidate");
    auto added = co_await manager_->add_remote_candidate(std::move(device_id), std::move(payload));
    record(candidates_, added ? std::string() : added.error());
    co_return added;
  }

  using Outcomes = std::map<std::string, std::size_t>;
  Outcomes offers() const { return read(offers_); }
  // How the offer from the device ended: "" answered, else the message.
  std::optional<std::string> offer_outcome(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto it = offer_outcomes_.find(device_id);
    return it == offer_outcomes_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Outcomes candidates() const { return read(candidates_); }
  // What came from the device, in order: "offer" when an offer arrives,
  // "answered" or "refused" when it has been handled, "candidate" for each
  // candidate.
  std::vector<std::string> sequence(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto it = sequences_.find(device_id);
    return it == sequences_.end() ? std::vector<std::string>{} : it->second;
  }
  static std::size_t count(const Outcomes& outcomes, const std::string& message) {
    auto it = outcomes.find(message);
    return it == outcomes.end() ? 0 : it->second;
  }
  static std::size_t total(const Outcomes& outcomes) {
    std::size_t n = 0;
    for (const auto& [message, count] : outcomes) {
      n += count;
    }
    return n;
  }

 private:
  void note(const std::string& device_id, const char* what) {
    std::lock_guard lock(mutex_);
    sequences_[device_id].push_back(what);
  }
  void record(Outcomes& outcomes, const std::string& message) {
    std::lock_guard lock(mutex_);
    ++outcomes[message];
  }
  Outcomes read(const Outcomes& outcomes) const {
    std::lock_guard lock(mutex_);
    return outcomes;
  }

  std::shared_ptr<PeerConnectionManager> manager_;
  mutable std::mutex mutex_;
  Outcomes offers_;
  Outcomes candidates_;
  std::map<std::string, std::string> offer_outcomes_;
  std::map<std::string, std::vector<std::string>> sequences_;
};

// A whole device but its window: enrolled with the local cloud, with its
// own peer-connection manager and a signaling session that hands what is
// relayed to it to the manager through a counting relay.
struct CloudDevice {
  CloudDevice(const std::string& device_id, LocalCloud& cloud, boost::asio::any_io_executor executor, bool relay_only,
              PeerConnectionManagerOptions options = {})
      : id(device_id), bus(create_event_bus()), recorder(bus) {
    std::filesystem::create_directories(receive_folder());
    auto key = Ed25519PrivateKey::generate();
    if (!key) {
      throw std::runtime_error(key.error());
    }
    credentials = std::make_shared<const DeviceCredentials>(
        DeviceCredentials{DeviceIdentity{id, id + "-key", "Device " + id, Platform::linux}, std::move(*key)});
    if (auto enrolled = cloud.enroll(*credentials); !enrolled) {
      throw std::runtime_error(enrolled.error());
    }
    const std::string trust = read_file(LocalCloud::dev_ca_file());
    auto https = create_https_client(trust);
    if (!https) {
      throw std::runtime_error(https.error());
    }
    if (relay_only) {
      options.create_peer_connection = [](boost::asio::any_io_executor ex, const std::vector<IceServer>& servers) {
        return create_peer_connection(std::move(ex), servers, PeerConnectionTestSeams{.relay_only = true});
      };
    }
    manager = std::make_shared<PeerConnectionManager>(
        bus, std::make_shared<ReceiveDirectoryCell>(receive_folder()), credentials,
        create_ice_server_provider(*https, cloud.api_base_url()), std::move(options));
    relay = std::make_shared<CountingRelay>(manager);
    service = create_signaling_service(bus);
    SignalingServiceOptions signaling;
    signaling.endpoints = Endpoints{cloud.api_base_url(), cloud.signaling_url(), trust};
    if (auto started = start_signaling_service(service, executor, credentials, relay, shell, id, signaling); !started) {
      throw std::runtime_error(started.error());
    }
  }

  std::filesystem::path receive_folder() const { return folder.path() / "received"; }

  const std::string id;
  TempDir folder;
  EventBus bus;
  EventRecorder recorder;
  std::shared_ptr<const DeviceCredentials> credentials;
  std::shared_ptr<FakeShellHandle> shell = std::make_shared<FakeShellHandle>();
  std::shared_ptr<PeerConnectionManager> manager;
  std::shared_ptr<CountingRelay> relay;
  SignalingService service;
};

// What the connect command does, from `from` to `to`: an offer through
// `from`'s signaling session, and both devices reporting the other one
// connected within the network limit.
inline ::testing::AssertionResult connect_through_signaling(Runtime& runtime, CloudDevice& from, CloudDevice& to) {
  auto sink = create_candidate_sink(from.service);
  if (!sink) {
    return ::testing::AssertionFailure() << sink.error();
  }
  auto offer = run_on(runtime.executor(), from.manager->connect(to.id, std::move(*sink)));
  if (!offer) {
    return ::testing::AssertionFailure() << offer.error();
  }
  if (auto queued = queue_signaling_offer(from.service, to.id, *offer); !queued) {
    return ::testing::AssertionFailure() << queued.error();
  }
  if (!eventually(
          [&] {
            return from.recorder.saw_peer_state(to.id, PeerConnectionState::connected) &&
                   to.recorder.saw_peer_state(from.id, PeerConnectionState::connected);
          },
          network_wait)) {
    return ::testing::AssertionFailure() << from.id << " and " << to.id << " did not both report the other connected";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quillbay::testing
