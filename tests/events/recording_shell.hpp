/*
 * Test doubles for the event tests: a shell that records every emit under one mutex and a
 * credential store whose every call fails. The shell lets a test wait for a number of emits, fail
 * each emit with a set message, or hold the first emit until release(). fail_with and stall_first
 * are plain fields, so tests set them before any emit can run, then read results through emitted()
 * and wait_for.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell_handle.hpp"

namespace quillbay::testing {

// Every call fails: reads and deletes report no entry, writes report read-only.
class NoCredentialStore final : public CredentialStore {
 public:
  CredentialResult<std::string> get_secret(const std::string&, const std::string&) override {
    return std::unexpected(CredentialError{true, "no entry"});
  }
  CredentialResult<void> set_secret(const std::string&, const std::string&, const std::string&) override {
    return std::unexpected(CredentialError{false, "read-only"});
  }
  CredentialResult<void> delete_secret(const std::string&, const std::string&) override {
    return std::unexpected(CredentialError{true, "no entry"});
  }
};

// A shell that records every emit. It can fail every emit with `fail_with`,
// or hold the first emit until release() (a stalled page).
class RecordingShell final : public ShellHandle {
 public:
  struct Emitted {
    std::string event;
    nlohmann::json payload;
    std::string text;  // the payload as the page receives it, members in order
  };

  std::string fail_with;
  bool stall_first = false;

  Result<std::filesystem::path> app_data_dir() const override { return failure("no folders here"); }
  Result<std::filesystem::path> app_config_dir() const override { return failure("no folders here"); }
  Result<std::filesystem::path> download_dir() const override { return failure("no folders here"); }
  CredentialStore& credential_store() override { return store_; }

  VoidResult emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::unique_lock lock(mutex_);
    // Recorded before the stall and before the failure, so stalled and failed emits still appear
    // in emitted() and count for wait_for.
    emitted_.push_back({event, payload, payload.dump()});
    changed_.notify_all();
    if (stall_first && emitted_.size() == 1) {
      // The wait releases the mutex, so release(), emitted() and wait_for keep working while the
      // first emit hangs.
      changed_.wait(lock, [this] { return released_; });
    }
    if (!fail_with.empty()) {
      return failure(fail_with);
    }
    return {};
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits until at least `count` emits were seen; false on timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The predicate form covers spurious wakeups; the result is false only if the count is not
    // reached within the timeout.
    return changed_.wait_for(lock, timeout, [&] { return emitted_.size() >= count; });
  }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  NoCredentialStore store_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<Emitted> emitted_;
};

}  // namespace quillbay::testing
