#pragma once

// A headless shell on a test's own runtime, and calls of page commands
// through the dispatcher as the shell makes them.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "commands/dispatcher.hpp"
#include "identity/manager.hpp"
#include "records/records.hpp"
#include "support/fake_shell.hpp"

namespace quillbay::testing {

// A fake shell (own temporary folders, in-memory credential store,
// recording emit) whose runtime is the test's.
class RuntimeShell : public FakeShellHandle {
 public:
  explicit RuntimeShell(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  boost::asio::any_io_executor executor() override { return executor_; }

  std::filesystem::path identity_file() const { return root() / "data" / "com.quillbay" / device_identity_file_name; }
  std::filesystem::path settings_file() const { return root() / "config" / "com.quillbay" / "settings.json"; }
  bool has_key() { return store().peek(private_key_service_name, private_key_user_name).has_value(); }
  // Lets the registered context go, so that the shell and the context can be
  // freed once the runtime is gone.
  void forget_state() { forget_managed_state(); }

 private:
  boost::asio::any_io_executor executor_;
};

struct Answer {
  Result<std::string> value = failure("no answer");
  bool before_return = false;  // answered before the shell's call returned
};

// Hands one invocation to the shell's handling and waits for its answer.
inline Answer call(const std::shared_ptr<ShellHandle>& shell, const std::string& command,
                   nlohmann::json arguments = nlohmann::json::object(),
                   std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto early = std::make_shared<std::atomic<bool>>(false);
  handle_invocation(Invocation{command, std::move(arguments),
                               [promise, returned, early](Result<std::string> answer) {
                                 early->store(!returned->load());
                                 promise->set_value(std::move(answer));
                               },
                               shell});
  returned->store(true);
  Answer answer;
  if (future.wait_for(timeout) != std::future_status::ready) {
    answer.value = failure("the command " + command + " did not answer in time");
    return answer;
  }
  answer.value = future.get();
  answer.before_return = early->load();
  return answer;
}

// The answer's JSON value; fails the test on a failure answer.
inline nlohmann::json value_of(const Answer& answer) {
  EXPECT_TRUE(answer.value.has_value()) << answer.value.error();
  if (!answer.value) return nullptr;
  return nlohmann::json::parse(*answer.value);
}

// A new identity, stored in the shell's folders and credential store.
inline std::shared_ptr<const DeviceCredentials> store_new_identity(ShellHandle& shell, const std::string& id,
                                                                   const std::string& name) {
  auto key = Ed25519PrivateKey::generate();
  EXPECT_TRUE(key.has_value());
  DeviceIdentity identity{id, "key-" + id, name, Platform::linux};
  EXPECT_EQ(store_device_identity(shell, identity, key->to_pkcs8_pem()), VoidResult{});
  return std::make_shared<const DeviceCredentials>(DeviceCredentials{identity, std::move(*key)});
}

// Every file and folder under `root`, relative to it.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillbay::testing
