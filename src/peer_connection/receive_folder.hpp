#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"

// What the receiver keeps of its receive folder: the space promised to the
// files being written there, the temporary files still to be removed, and
// the move of a finished file to a name that nothing may be replaced at.
namespace quillbay {

// Space promised to incoming files while they are written: what each has
// yet to write, per file system. A start is measured against the free space
// less every promise on its file system, and takes its own promise in the
// same step, so that two starts never count on the same space.
class SpacePromises {
 public:
  class Promise;

  // The space left for a new file at `folder` and, when `size` fits in it,
  // the promise of `size` bytes there (empty otherwise). Fails when the free
  // space cannot be read. Blocking.
  struct Measured {
    std::uint64_t available = 0;
    std::unique_ptr<Promise> promise;
  };
  Result<Measured> promise_if_fits(const std::filesystem::path& folder, std::uint64_t size);

 private:
  struct Ledger {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::uint64_t> promised;  // by file system
  };
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

// One file's promise: it shrinks as the file's bytes are written, since the
// file system counts those itself, and what is left ends with it.
class SpacePromises::Promise {
 public:
  Promise(std::shared_ptr<Ledger> ledger, std::uint64_t file_system, std::uint64_t bytes)
      : ledger_(std::move(ledger)), file_system_(file_system), remaining_(bytes) {}
  ~Promise();
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // `bytes` more of the file are on the file system.
  void written(std::uint64_t bytes);

 private:
  std::shared_ptr<Ledger> ledger_;
  std::uint64_t file_system_;
  std::uint64_t remaining_;  // guarded by the ledger's mutex
};

// Temporary files whose removal failed (the receive folder was made
// read-only meanwhile, for instance). Each is tried again whenever a session
// ends, and a last time when the program stops or the list is dropped.
class LeftoverFiles {
 public:
  LeftoverFiles() = default;
  LeftoverFiles(const LeftoverFiles&) = delete;
  LeftoverFiles& operator=(const LeftoverFiles&) = delete;
  ~LeftoverFiles();

  void add(std::filesystem::path path);
  // Tries each one again and keeps those that still cannot be removed. Blocking.
  void retry();
  // The last try: what still cannot be removed is logged and forgotten. Blocking.
  void remove_now();
  std::vector<std::filesystem::path> paths() const;

 private:
  // Removes what it can; the rest with their error texts.
  std::vector<std::pair<std::filesystem::path, std::string>> try_all();

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
};

// The first free path for `name` in `folder`: the name itself, then
// "stem (1).ext", "stem (2).ext", ... A path counts as taken when its own
// metadata can be read (a link takes its name whatever it points to).
// Blocking.
std::filesystem::path choose_destination_path(const std::filesystem::path& folder, std::string_view name);

// Moves the finished temporary file to `final_path` without ever replacing
// a file: where that name has been taken meanwhile, the next free numbered
// name for `name` is used and `final_path` updated. Uses renameat2 with
// RENAME_NOREPLACE (`use_renameat2`), or link and unlink where the file
// system refuses that. The error text on failure. Blocking.
std::optional<std::string> move_into_place(const std::filesystem::path& temporary_path,
                                           std::filesystem::path& final_path, std::string_view name,
                                           bool use_renameat2 = true);

// Why an incoming file of `needed` bytes is refused where `available` bytes
// are free, or nothing when it fits. The counts are shown in binary units
// (KiB, MiB, ...) with one decimal, the needed one rounded up and the
// available one down, so that the two never read alike.
std::optional<std::string> free_space_refusal(std::string_view file_name, std::uint64_t needed,
                                              std::uint64_t available);

// Deletes `path`; a missing file is fine. The error text otherwise.
std::optional<std::string> delete_file(const std::filesystem::path& path);

// Logs a temporary file's failed removal.
void log_removal_failure(const std::string& error);

}  // namespace quillbay
