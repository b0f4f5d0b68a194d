/*
 * Runs another copy of the test binary as a child, with a piped stdin and one piped output
 * descriptor. A reader thread turns that output into on_line calls and ends with one on_end.
 * write_line and close_input share input_mutex_, so a write never meets a descriptor being closed.
 * kill, which the destructor also calls, closes input, kills and reaps the child, and joins the
 * reader before closing its pipe end.
 */
#include "support/helper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quillbay::testing {

HelperProcess::HelperProcess(std::vector<std::string> args, int output_fd,
                             std::function<void(const std::string&)> on_line, std::function<void()> on_end,
                             std::vector<std::string> environment)
    : on_line_(std::move(on_line)), on_end_(std::move(on_end)) {
  // A write to a helper that ended must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], output_fd);
  // The child runs this same executable, and the caller's args follow it.
  args.insert(args.begin(), "/proc/self/exe");
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const char* equals = std::strchr(*variable, '=');
    const std::size_t name = equals == nullptr ? std::strlen(*variable) : static_cast<std::size_t>(equals - *variable);
    bool replaced = false;
    for (const auto& added : environment) {
      // An added entry replaces an inherited one with the same name. For inherited LANG=en, name
      // is 4, and the first 5 characters LANG= match an added LANG=C, so the inherited entry is
      // skipped. LANGUAGE=x (name 8) stays, because LANG=C is not longer than 8.
      replaced = replaced || (added.size() > name && added.compare(0, name + 1, *variable, name + 1) == 0);
    }
    if (!replaced) {
      environment.emplace_back(*variable);
    }
  }
  std::vector<char*> envp;
  for (auto& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // Unless the child's ends are closed here, the reader never sees end of stream and the child
  // never sees its stdin close.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    close(to_child_);
    close(from_child_);
    throw std::runtime_error("could not start a helper process");
  }
  reader_ = std::thread([this] { read_lines(from_child_); });
}

HelperProcess::~HelperProcess() { kill(); }

bool HelperProcess::write_line(const std::string& line) {
  const std::string framed = line + "\n";
  std::lock_guard lock(input_mutex_);
  return to_child_ >= 0 && ::write(to_child_, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size());
}

void HelperProcess::close_input() {
  std::lock_guard lock(input_mutex_);
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
}

void HelperProcess::finish(std::chrono::milliseconds grace) {
  close_input();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    // After input closes, the child gets up to grace to exit, checked every 20 ms. kill then only
    // cleans up, or sends SIGKILL if the child is still running.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill();
}

void HelperProcess::kill() {
  close_input();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
}

void HelperProcess::stop() {
  if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0) {
    // WUNTRACED waits until the child has actually stopped, so on return it runs no further.
    waitpid(pid_, nullptr, WUNTRACED);
  }
}

void HelperProcess::resume() {
  if (pid_ > 0 && ::kill(pid_, SIGCONT) == 0) {
    waitpid(pid_, nullptr, WCONTINUED);
  }
}

void HelperProcess::read_lines(int output_fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(output_fd, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Each complete line goes out without its newline, and bytes after the last newline wait for
    // more. A trailing partial line at end of stream is never passed on.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      on_line_(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
  }
  if (on_end_) {
    on_end_();
  }
}

}  // namespace quillbay::testing
