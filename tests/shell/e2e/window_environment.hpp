#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

// A child process in a process group of its own (so that what it starts
// goes with it), stopped by that group's id: SIGTERM, then SIGKILL.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  // Standard output and standard error go to the given files (or nowhere);
  // `keep` (when set) becomes descriptor 3 of the child.
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                    const std::filesystem::path& output = {}, const std::filesystem::path& errors = {},
                                    int keep = -1);

  pid_t pid() const { return pid_; }
  // The exit status once it has ended within `timeout` (128 + the signal for
  // a signal), nothing while it runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct ToolRun {
  int status = -1;
  std::string output;
  std::string errors;
};

struct WindowEnvironmentOptions {
  // An Xvfb of its own; otherwise windows go to `shared_display`, if any.
  bool own_display = true;
  std::string shared_display;
  // An unlocked gnome-keyring on the session bus (a credential store).
  bool keyring = false;
  // Windows publish their widgets on the accessibility bus, through which a
  // test can read and drive GTK's own dialogs.
  bool accessibility = false;
};

// What a window needs, apart from any desktop: a throw-away HOME with a known
// Downloads folder and its own XDG folders, a private D-Bus session bus and an
// Xvfb display. Everything started is stopped by process id when the object
// goes away; orphaned grandchildren come to this process, which reaps them.
class WindowEnvironment {
 public:
  explicit WindowEnvironment(bool with_display = true);
  explicit WindowEnvironment(const WindowEnvironmentOptions& options);
  ~WindowEnvironment();
  WindowEnvironment(const WindowEnvironment&) = delete;
  WindowEnvironment& operator=(const WindowEnvironment&) = delete;

  // Empty when everything is up.
  const std::string& error() const { return error_; }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& config_dir() const { return config_; }
  std::filesystem::path data_dir() const { return home() / ".local/share"; }
  std::string display() const { return display_; }
  // KEY=value entries for programs run in it.
  const std::vector<std::string>& variables() const { return variables_; }

  // Starts a program in it, its output and errors into files of the HOME.
  Result<ChildProcess> start(const std::vector<std::string>& argv, const std::string& log_name);
  // Runs a program in it to its end (killed after `timeout`).
  Result<ToolRun> run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void start_display();
  void start_bus();
  void start_keyring();
  Result<std::string> start_reporting(ChildProcess& daemon, const std::vector<std::string>& argv,
                                      const std::filesystem::path& errors);

  TempDir home_;
  TempDir runtime_;
  std::filesystem::path config_;
  std::vector<std::string> variables_;
  std::string display_;
  std::string error_;
  ChildProcess xvfb_;
  ChildProcess bus_;
  ChildProcess keyring_;
  int runs_ = 0;
};

// A free TCP port on 127.0.0.1 (free when asked).
std::uint16_t free_port();

std::string read_file(const std::filesystem::path& path);

}  // namespace quillbay::testing
