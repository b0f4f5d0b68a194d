/*
 * Keeps the receive folder in a lock-protected cell and persists it in the per-user settings file.
 * load_settings reads and parses that file, and save_receive_directory validates a folder, reloads
 * the full settings, and changes only the receive directory. It creates the settings folder,
 * writes the file atomically, and updates the cell only after the write succeeds, so the cell
 * never holds a folder that failed to save.
 */
#include "settings/store.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <mutex>

#include "platform/files.hpp"

namespace quillbay {

Result<std::filesystem::path> read_receive_directory(const ReceiveDirectoryCell& cell) {
  // A shared lock lets many readers copy the path at once; the returned value is a copy, so no
  // lock is held afterwards.
  std::shared_lock lock(cell.mutex_);
  return cell.path_;
}

VoidResult replace_receive_directory(ReceiveDirectoryCell& cell, std::filesystem::path path) {
  std::unique_lock lock(cell.mutex_);
  cell.path_ = std::move(path);
  return {};
}

Result<std::filesystem::path> resolve_settings_path(ShellHandle& shell) {
  auto folder = shell.app_config_dir();
  if (!folder) return failure("Could not resolve the Quillbay configuration directory: " + folder.error());
  return *folder / settings_file_name;
}

Result<ApplicationSettings> load_settings(ShellHandle& shell) {
  auto path = resolve_settings_path(shell);
  if (!path) return failure(path.error());

  struct stat info {};
  // Any stat failure, not only a missing file, yields default settings rather than an error.
  if (::stat(path->c_str(), &info) != 0) return ApplicationSettings{};

  auto bytes = read_whole_file(*path);
  if (!bytes) return failure("Could not read Quillbay settings from " + path->string() + ": " + bytes.error());

  auto settings = deserialize_application_settings(*bytes);
  if (!settings) return failure("Could not parse Quillbay settings from " + path->string() + ": " + settings.error());
  return std::move(*settings);
}

VoidResult save_receive_directory(ShellHandle& shell, ReceiveDirectoryCell& cell, std::string_view folder) {
  if (folder.empty()) return failure("A receive directory is required.");

  // No file can be named with a NUL byte; the system call would see only
  // the text before it.
  const std::filesystem::path directory{std::string(folder)};
  struct stat info {};
  if (folder.find('\0') != std::string_view::npos || ::stat(directory.c_str(), &info) != 0) {
    return failure("The selected receive directory does not exist.");
  }
  if (!S_ISDIR(info.st_mode)) return failure("The selected receive location is not a directory.");

  // Reloading first preserves every other stored field; a corrupt file aborts the save instead of
  // being overwritten with defaults.
  auto settings = load_settings(shell);
  if (!settings) return failure(settings.error());
  settings->receive_directory = directory;

  auto path = resolve_settings_path(shell);
  if (!path) return failure(path.error());

  const std::filesystem::path settings_folder = path->parent_path();
  // A settings path with no parent, such as a bare file name, has no folder to create.
  if (settings_folder.empty()) return failure("Could not determine the Quillbay settings directory.");

  std::error_code ec;
  // Succeeds without error when the folder already exists.
  std::filesystem::create_directories(settings_folder, ec);
  if (ec)
    return failure("Could not create Quillbay settings directory " + settings_folder.string() + ": " + ec.message());

  std::string text;
  if (auto written = serialize_application_settings(text, *settings, json::Layout::pretty); !written) {
    return failure("Could not serialize Quillbay settings: " + written.error());
  }

  if (auto saved = write_file_atomically(*path, text); !saved) {
    return failure("Could not save Quillbay settings to " + path->string() + ": " + saved.error());
  }

  // Runs last, so a failure at any earlier step leaves the cell holding the previous folder.
  return replace_receive_directory(cell, directory);
}

}  // namespace quillbay
