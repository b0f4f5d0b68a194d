#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "records/records.hpp"
#include "support/helper_process.hpp"

namespace quillbay::testing {

// A device enrolled with the local cloud: its identity and the file that
// holds its private key.
struct EnrolledDevice {
  DeviceIdentity identity;
  std::filesystem::path key_file;
};

// This test program run again as one whole device, the way the product
// runs: its own process, folders and keyring, set up by the application's
// setup hook against the local cloud on `cloud_port`, driven through the
// page commands. Killing it makes the device vanish as a crash or a power
// cut does; stopping it (SIGSTOP) freezes it as a suspended machine.
class DeviceProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    Clock::time_point at;
    std::string name;
    nlohmann::json payload;
  };

  // Starts the device; its temporary folders go under `work`.
  DeviceProcess(const EnrolledDevice& device, const std::string& peer_id, std::uint16_t cloud_port,
                const std::filesystem::path& work);
  ~DeviceProcess();
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  // Waits until the device is set up and sees its peer online; false when
  // it ended first or took longer than a loaded machine may.
  bool wait_ready();
  const std::filesystem::path& receive_folder() const { return receive_folder_; }

  // Invokes a page command; the future holds its answer (the JSON text of
  // the value, or the failure message).
  std::future<Result<std::string>> call(const std::string& command, nlohmann::json arguments);

  // The page events so far, and waiting for one that matches.
  std::vector<Event> events() const;
  std::optional<Event> wait_for_event(const std::function<bool(const Event&)>& match,
                                      std::chrono::milliseconds timeout) const;
  // The first "peer-connection-state-changed" of `peer` to `state` at or
  // after `since`.
  std::optional<Event> wait_for_peer_state(const std::string& peer, const std::string& state, Clock::time_point since,
                                           std::chrono::milliseconds timeout) const;

  void kill();
  void stop();
  void resume();

 private:
  void take_line(const std::string& line);
  void ended();

  std::filesystem::path receive_folder_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::optional<std::string> ready_;
  bool ended_ = false;
  std::uint64_t next_call_ = 0;
  std::map<std::uint64_t, std::promise<Result<std::string>>> calls_;
  HelperProcess child_;  // last: its output reaches the members above
};

}  // namespace quillbay::testing
