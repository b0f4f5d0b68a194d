/*
 * Implements the fake store's operations over a mutex-guarded map keyed by (service, user). Each
 * interface call takes the lock and counts itself even when it fails. It then checks its switch,
 * then the entry, then locked. peek, put and reset touch the map directly without counting.
 */
#include "support/fake_credential_store.hpp"

namespace quillbay::testing {

namespace {
// Switch and lock failures carry false in the first field; only the not-found errors below carry
// true.
CredentialError fail(const std::string& text) { return CredentialError{false, text}; }
}  // namespace

CredentialResult<void> FakeCredentialStore::open(const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_open) return std::unexpected(fail(*fail_open));
  return {};
}

CredentialResult<std::string> FakeCredentialStore::get_secret(const std::string& service, const std::string& user) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_get) return std::unexpected(fail(*fail_get));
  auto it = secrets_.find({service, user});
  // An absent entry is reported as not found before locked is consulted, so with locked set only
  // an existing entry yields locked_text.
  if (it == secrets_.end()) return std::unexpected(CredentialError{true, "no matching entry found"});
  if (locked) return std::unexpected(fail(locked_text));
  return it->second;
}

CredentialResult<void> FakeCredentialStore::set_secret(const std::string& service, const std::string& user,
                                                       const std::string& secret) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_set) return std::unexpected(fail(*fail_set));
  if (locked) return std::unexpected(fail(locked_text));
  // No existing entry is needed; this inserts or overwrites.
  secrets_[{service, user}] = secret;
  return {};
}

CredentialResult<void> FakeCredentialStore::delete_secret(const std::string& service, const std::string& user) {
  std::lock_guard lock(mutex_);
  ++calls_;
  if (fail_delete) return std::unexpected(fail(*fail_delete));
  auto it = secrets_.find({service, user});
  if (it == secrets_.end()) return std::unexpected(CredentialError{true, "no matching entry found"});
  if (locked) return std::unexpected(fail(locked_text));
  secrets_.erase(it);
  return {};
}

std::optional<std::string> FakeCredentialStore::peek(const std::string& service, const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find({service, user});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::put(const std::string& service, const std::string& user, const std::string& secret) {
  std::lock_guard lock(mutex_);
  secrets_[{service, user}] = secret;
}

void FakeCredentialStore::reset() {
  std::lock_guard lock(mutex_);
  fail_open.reset();
  fail_get.reset();
  fail_set.reset();
  fail_delete.reset();
  locked = false;
  secrets_.clear();
  // The call count also returns to zero, so calls() after reset counts only later operations.
  calls_ = 0;
}

int FakeCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace quillbay::testing
