#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/result.hpp"
#include "platform/shell_handle.hpp"
#include "records/records.hpp"

namespace quillbay {

inline constexpr const char* settings_file_name = "settings.json";

// The receive folder in effect, shared (std::shared_ptr) between the
// application context and the transfer receiver. The lock is held only to
// copy or replace the path.
class ReceiveDirectoryCell {
 public:
  explicit ReceiveDirectoryCell(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  friend Result<std::filesystem::path> read_receive_directory(const ReceiveDirectoryCell& cell);
  friend VoidResult replace_receive_directory(ReceiveDirectoryCell& cell, std::filesystem::path path);

  mutable std::shared_mutex mutex_;
  std::filesystem::path path_;
};

Result<std::filesystem::path> read_receive_directory(const ReceiveDirectoryCell& cell);
VoidResult replace_receive_directory(ReceiveDirectoryCell& cell, std::filesystem::path path);

// The settings file's path in the per-user configuration folder.
Result<std::filesystem::path> resolve_settings_path(ShellHandle& shell);

// The stored settings; default settings when there is no file.
Result<ApplicationSettings> load_settings(ShellHandle& shell);

// Checks the folder, stores it in the settings file and then puts it in the
// cell (the body of the page's set_receive_directory).
VoidResult save_receive_directory(ShellHandle& shell, ReceiveDirectoryCell& cell, std::string_view folder);

}  // namespace quillbay
