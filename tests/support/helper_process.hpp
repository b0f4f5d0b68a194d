#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillbay::testing {

// This test program run again as a helper process (see register_child_mode
// in private_network.hpp): `args` follow the program's path, the first of
// them the mode's flag. The helper's standard input is written with
// write_line(); what it writes on `output_fd` comes back line by line to
// `on_line`, on a thread of ours, and `on_end` is called when that output
// ends. Its standard error (and its standard output, unless `output_fd` is
// 1) stays this process's. `environment` is added to ours, replacing a
// variable of the same name.
class HelperProcess {
 public:
  HelperProcess(std::vector<std::string> args, int output_fd, std::function<void(const std::string&)> on_line,
                std::function<void()> on_end = {}, std::vector<std::string> environment = {});
  // Kills what is still running.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // False once the helper's input is closed or the helper is gone.
  bool write_line(const std::string& line);
  // Closes the helper's input and gives it up to `grace` to end by itself,
  // then kills it; returns once its output has ended.
  void finish(std::chrono::milliseconds grace);
  // The helper vanishes without a goodbye (SIGKILL); returns once it is gone.
  void kill();
  // SIGSTOP and SIGCONT; each returns once the helper's state has changed.
  void stop();
  void resume();

 private:
  void close_input();
  void read_lines(int output_fd);

  pid_t pid_ = -1;
  int from_child_ = -1;
  std::mutex input_mutex_;
  int to_child_ = -1;
  std::function<void(const std::string&)> on_line_;
  std::function<void()> on_end_;
  std::thread reader_;
};

}  // namespace quillbay::testing
