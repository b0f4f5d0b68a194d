#include "peer_connection/receive_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"
#include "peer_connection/file_names.hpp"
#include "platform/files.hpp"
#include "text/quantities.hpp"

namespace quillbay {
namespace {

// The name itself counts, not what it points to: a dangling or looping link
// takes its name as well, since nothing may be moved over it.
bool path_taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error_text(errno);
  }
  return std::nullopt;
}

void log_removal_failure(const std::string& error) {
  log::file_transfer.error("could not remove temporary transfer file: " + error);
}

Result<SpacePromises::Measured> SpacePromises::promise_if_fits(const std::filesystem::path& folder,
                                                               std::uint64_t size) {
  // Read under the lock, so that no write is counted both by the file system
  // and by its file's promise.
  std::lock_guard lock(ledger_->mutex);
  auto space = available_space(folder);
  if (!space) {
    return failure(std::move(space.error()));
  }
  auto it = ledger_->promised.find(space->file_system);
  const std::uint64_t promised = it == ledger_->promised.end() ? 0 : it->second;
  Measured measured;
  measured.available = space->bytes - std::min(promised, space->bytes);
  if (size <= measured.available) {
    if (size != 0) {
      ledger_->promised[space->file_system] = promised + size;
    }
    measured.promise = std::make_unique<Promise>(ledger_, space->file_system, size);
  }
  return measured;
}

SpacePromises::Promise::~Promise() { written(UINT64_MAX); }

void SpacePromises::Promise::written(std::uint64_t bytes) {
  std::lock_guard lock(ledger_->mutex);
  const std::uint64_t counted = std::min(bytes, remaining_);
  if (counted == 0) {
    return;
  }
  remaining_ -= counted;
  // The file system's total holds this promise's remainder, so it is there.
  auto it = ledger_->promised.find(file_system_);
  it->second -= counted;
  if (it->second == 0) {
    ledger_->promised.erase(it);
  }
}

std::optional<std::string> free_space_refusal(std::string_view file_name, std::uint64_t needed,
                                              std::uint64_t available) {
  if (needed <= available) {
    return std::nullopt;
  }
  return "Not enough free space for " + std::string(file_name) + ": " + text::rounded_byte_count(needed, true) +
         " needed, " + text::rounded_byte_count(available, false) + " available";
}

std::filesystem::path choose_destination_path(const std::filesystem::path& folder, std::string_view name) {
  for (std::uint64_t n = 0;; ++n) {
    auto candidate = folder / destination_file_name(name, n);
    if (!path_taken(candidate)) {
      return candidate;
    }
  }
}

std::optional<std::string> move_into_place(const std::filesystem::path& temporary_path,
                                           std::filesystem::path& final_path, std::string_view name,
                                           bool use_renameat2) {
  // Each EEXIST means a file appeared at the chosen name: take the next free
  // one. The bound only stops a file system that keeps contradicting stat.
  constexpr int max_attempts = 1000;
  bool hard_links = true;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    if (attempt > 0) {
      final_path = choose_destination_path(final_path.parent_path(), name);
    }
    if (use_renameat2) {
      if (::renameat2(AT_FDCWD, temporary_path.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
        return std::nullopt;
      }
      const int error = errno;
      if (error == EEXIST) {
        continue;
      }
      if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
        return os_error_text(error);
      }
      use_renameat2 = false;  // the file system refuses the flag
    }
    if (hard_links) {
      if (::link(temporary_path.c_str(), final_path.c_str()) == 0) {
        ::unlink(temporary_path.c_str());
        return std::nullopt;
      }
      const int error = errno;
      if (error == EEXIST) {
        continue;
      }
      if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) {
        return os_error_text(error);
      }
      hard_links = false;  // no hard links here either
    }
    // Last resort where neither is available: rename only onto a free name.
    if (path_taken(final_path)) {
      continue;
    }
    if (::rename(temporary_path.c_str(), final_path.c_str()) == 0) {
      return std::nullopt;
    }
    return os_error_text(errno);
  }
  return os_error_text(EEXIST);
}

LeftoverFiles::~LeftoverFiles() { remove_now(); }

void LeftoverFiles::add(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  paths_.push_back(std::move(path));
}

std::vector<std::pair<std::filesystem::path, std::string>> LeftoverFiles::try_all() {
  std::vector<std::filesystem::path> paths;
  {
    std::lock_guard lock(mutex_);
    paths.swap(paths_);
  }
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
  for (auto& path : paths) {
    if (auto error = delete_file(path)) {
      failed.emplace_back(std::move(path), std::move(*error));
    }
  }
  return failed;
}

void LeftoverFiles::retry() {
  auto failed = try_all();
  std::lock_guard lock(mutex_);
  for (auto& [path, error] : failed) {
    paths_.push_back(std::move(path));
  }
}

void LeftoverFiles::remove_now() {
  for (const auto& [path, error] : try_all()) {
    log_removal_failure(error);
  }
}

std::vector<std::filesystem::path> LeftoverFiles::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

}  // namespace quillbay
