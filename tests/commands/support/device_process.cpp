#include "commands/support/device_process.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "application/setup.hpp"
#include "commands/dispatcher.hpp"
#include "identity/manager.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/local_cloud.hpp"
#include "support/private_network.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* device_flag = "--quillbay-test-device";
// The device's messages to the test (one JSON object a line) go out here;
// its standard output and error stay the test's.
constexpr int control_fd = 3;
// Long enough for a loaded machine.
constexpr auto device_wait = 120s;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Commands of the test beside the page's: "test_hold_blocking_pool" takes
// every thread of the blocking pool, as a disk that hangs holds the writes
// (and answers once it has them), "test_release_blocking_pool" gives them
// back.
std::atomic<bool> pool_released{false};

void hold_blocking_pool() {
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  auto held = std::make_shared<std::atomic<unsigned>>(0);
  pool_released = false;
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(blocking_pool(), [held] {
      ++*held;
      while (!pool_released) {
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  while (held->load() < threads) {
    std::this_thread::sleep_for(1ms);
  }
}

// The device: argv is the flag, the cloud's port, the device's id, key id,
// name and key file, and its peer's id.
int run_device(int argc, char** argv) {
  if (argc < 8) {
    return 2;
  }
  const std::string authority = std::string("localhost:") + argv[2];
  const DeviceIdentity identity{argv[3], argv[4], argv[5], Platform::linux};
  const std::string peer = argv[7];
  const Endpoints endpoints{"https://" + authority, "wss://" + authority + "/api/v1/signaling",
                            read_file(LocalCloud::dev_ca_file())};

  std::mutex out_mutex;
  auto write = [&out_mutex](const json& message) {
    const std::string line = message.dump() + "\n";
    std::lock_guard lock(out_mutex);
    if (::write(control_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::_Exit(1);  // the test is gone
    }
  };
  auto shell = std::make_shared<FakeShellHandle>();
  shell->set_emit_hook([&write](const std::string& name, const json& payload) -> VoidResult {
    write({{"event", name}, {"payload", payload}});
    return {};
  });
  auto call = [&shell](const std::string& command, json arguments) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    handle_invocation(Invocation{command, std::move(arguments),
                                 [promise](Result<std::string> value) { promise->set_value(std::move(value)); },
                                 shell});
    return answer;
  };
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "test device: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };

  if (auto stored = store_device_identity(*shell, identity, read_file(argv[6])); !stored) {
    fail(stored.error());
  }
  if (auto set_up = setup_application(shell, endpoints); !set_up) {
    fail(set_up.error());
  }
  const auto online_by = std::chrono::steady_clock::now() + device_wait;
  for (;;) {
    auto list = call("get_online_devices", json::object()).get();
    if (list && list->find(peer) != std::string::npos) {
      break;
    }
    if (std::chrono::steady_clock::now() > online_by) {
      fail("the peer did not come online");
    }
    std::this_thread::sleep_for(20ms);
  }
  auto folder = call("get_receive_directory", json::object()).get();
  if (!folder) {
    fail(folder.error());
  }
  write({{"ready", json::parse(*folder)}});

  std::string line;
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line);
    const std::uint64_t id = request.at("call");
    if (request.at("command") == "test_hold_blocking_pool" || request.at("command") == "test_release_blocking_pool") {
      if (request.at("command") == "test_hold_blocking_pool") {
        hold_blocking_pool();
      } else {
        pool_released = true;
      }
      write({{"answer", id}, {"ok", true}, {"text", "null"}});
      continue;
    }
    handle_invocation(
        Invocation{request.at("command"), request.at("arguments"),
                   [id, &write](Result<std::string> value) {
                     write({{"answer", id}, {"ok", value.has_value()}, {"text", value ? *value : value.error()}});
                   },
                   shell});
  }
  // The device's tasks run on the process-wide runtime, which is never
  // stopped: end without tearing it down under them.
  std::fflush(stdout);
  std::_Exit(0);
}

const bool registered = register_child_mode(device_flag, run_device);

}  // namespace

DeviceProcess::DeviceProcess(const EnrolledDevice& device, const std::string& peer_id, std::uint16_t cloud_port,
                             const std::filesystem::path& work)
    : child_(
          {device_flag, std::to_string(cloud_port), device.identity.device_id, device.identity.device_key_id,
           device.identity.device_name, device.key_file.string(), peer_id},
          control_fd, [this](const std::string& line) { take_line(line); }, [this] { ended(); },
          // The device's folders go under the test's.
          {"TMPDIR=" + work.string()}) {}

bool DeviceProcess::wait_ready() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, device_wait, [this] { return ready_.has_value() || ended_; }) || !ready_) {
    return false;
  }
  receive_folder_ = *ready_;
  return true;
}

DeviceProcess::~DeviceProcess() { child_.kill(); }

std::future<Result<std::string>> DeviceProcess::call(const std::string& command, json arguments) {
  std::uint64_t id = 0;
  std::future<Result<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    id = next_call_++;
    answer = calls_[id].get_future();
  }
  if (!child_.write_line(json{{"call", id}, {"command", command}, {"arguments", std::move(arguments)}}.dump())) {
    std::lock_guard lock(mutex_);
    if (auto found = calls_.find(id); found != calls_.end()) {
      found->second.set_value(failure("the device process is gone"));
      calls_.erase(found);
    }
  }
  return answer;
}

std::vector<DeviceProcess::Event> DeviceProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<DeviceProcess::Event> DeviceProcess::wait_for_event(const std::function<bool(const Event&)>& match,
                                                                  std::chrono::milliseconds timeout) const {
  std::optional<Event> found;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_) {
      if (match(event)) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<DeviceProcess::Event> DeviceProcess::wait_for_peer_state(const std::string& peer,
                                                                       const std::string& state,
                                                                       Clock::time_point since,
                                                                       std::chrono::milliseconds timeout) const {
  return wait_for_event(
      [&](const Event& event) {
        return event.at >= since && event.name == "peer-connection-state-changed" &&
               event.payload == json{{"deviceId", peer}, {"state", state}};
      },
      timeout);
}

void DeviceProcess::kill() { child_.kill(); }
void DeviceProcess::stop() { child_.stop(); }
void DeviceProcess::resume() { child_.resume(); }

void DeviceProcess::take_line(const std::string& line) {
  const json message = json::parse(line);
  std::lock_guard lock(mutex_);
  if (message.contains("event")) {
    events_.push_back({Clock::now(), message.at("event"), message.at("payload")});
  } else if (message.contains("ready")) {
    ready_ = message.at("ready").get<std::string>();
  } else if (message.contains("answer")) {
    const std::uint64_t id = message.at("answer");
    if (auto found = calls_.find(id); found != calls_.end()) {
      const std::string text = message.at("text");
      found->second.set_value(message.at("ok").get<bool>() ? Result<std::string>(text) : failure(text));
      calls_.erase(found);
    }
  }
  changed_.notify_all();
}

void DeviceProcess::ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto& [id, promise] : calls_) {
    promise.set_value(failure("the device process ended"));
  }
  calls_.clear();
  changed_.notify_all();
}

}  // namespace quillbay::testing
