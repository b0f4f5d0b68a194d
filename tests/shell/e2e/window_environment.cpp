/*
 * Builds an isolated session for GUI tests. It provides a temporary HOME and runtime folder, and a
 * variable list copied from this process with XDG paths replaced and the caller's display and bus
 * removed. It also starts a private dbus-daemon and, on request, an unlocked gnome-keyring and an
 * Xvfb of its own. ChildProcess launches each helper with posix_spawnp in a new process group and
 * later stops that whole group. start_reporting learns a daemon's bus address or display number
 * from the one line it writes on descriptor 3. The constructor starts bus, keyring and display in
 * that order, records the first failure in error_, and later programs get variables_ through start
 * and run.
 */
#include "e2e/window_environment.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

// The current process environment, which with_overrides copies.
extern char** environ;

namespace quillbay::testing {

namespace {

// Grace period for each wait inside stop.
constexpr auto stop_timeout = std::chrono::seconds(5);

// Drops every entry whose key is overridden or removed, then appends the overrides. With HOME=/a
// in the environment and an override HOME=/t, only HOME=/t remains, at the end of the list. An
// entry without '=' uses its whole text as its key.
std::vector<std::string> with_overrides(const std::vector<std::pair<std::string, std::string>>& overrides,
                                        const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view key = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || key == name;
    for (const auto& name : removed) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// Reads one line from `fd` before the deadline.
Result<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failure("timed out reading a line");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure("the program ended before it wrote a line");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // A moved-from object's destructor then finds no process to stop.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object held is stopped first, so it is not left running without an owner.
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment,
                                         const std::filesystem::path& output, const std::filesystem::path& errors,
                                         int keep) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null; output and errors go to truncated files, or to /dev/null when no
  // path is given.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errors.empty() ? "/dev/null" : errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // dup2 onto itself would leave close-on-exec set.
  const int kept = keep == 3 ? ::fcntl(keep, F_DUPFD_CLOEXEC, 10) : keep;
  // For keep == 3 the copy made above (at 10 or higher) is duplicated onto 3 with close-on-exec
  // cleared; a negative keep passes no descriptor.
  if (kept >= 0) posix_spawn_file_actions_adddup2(&actions, kept, 3);
  // A group of its own, and signals as a fresh program has them, whatever
  // this process blocks or ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  // The child starts with an empty mask; the same set is filled only afterwards, for the signals
  // reset to their default action.
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);

  std::vector<char*> args;
  // The strings outlive the spawn call, so their buffers stay valid in the pointer arrays.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  ChildProcess child;
  // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno,
  // hence strerror(rc).
  const int rc = ::posix_spawnp(&child.pid_, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Closes only the temporary duplicate; the caller's descriptor stays open.
  if (kept != keep) ::close(kept);
  if (rc != 0) {
    child.pid_ = -1;
    return failure("could not start " + argv[0] + ": " + std::strerror(rc));
  }
  return child;
}

// Once reaped, the cached status is returned without another waitpid. Otherwise it polls every 10
// ms. A signal death maps to 128 + the signal, so SIGKILL (9) gives 137. It returns nothing on
// timeout, and the cached, still empty, status on any other waitpid error.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (done < 0 && errno != EINTR) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Signals go to the negative pid, meaning the whole group. SIGKILL follows if SIGTERM has not
// ended the leader within 5 s.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!wait(stop_timeout)) {
    ::kill(-pid_, SIGKILL);
    wait(stop_timeout);
  }
  // The group may outlive its leader; those of it orphaned to us (a
  // subreaper) are reaped here.
  ::kill(-pid_, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + stop_timeout;
  for (;;) {
    // Each reaped group member loops again at once. The loop stops when waitpid fails, typically
    // because no child of ours is left in the group, or after 5 s.
    const pid_t done = ::waitpid(-pid_, nullptr, WNOHANG);
    if (done > 0 || (done < 0 && errno == EINTR)) continue;
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Makes later stops, including the destructor's, do nothing.
  pid_ = -1;
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so the port is only known to be free at that moment.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

WindowEnvironment::WindowEnvironment(bool with_display)
    : WindowEnvironment(WindowEnvironmentOptions{
          .own_display = with_display, .shared_display = {}, .keyring = false, .accessibility = false}) {}

// The runtime folder is restricted to its owner, as programs that place sockets there expect.
WindowEnvironment::WindowEnvironment(const WindowEnvironmentOptions& options) {
  // WebKit's helper processes outlive a killed program; they come to us.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  config_ = home() / ".config";
  std::filesystem::create_directories(config_);
  std::filesystem::create_directories(home() / "Downloads");
  write_text_file(config_ / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  // GTK's file dialogs open in the working folder rather than in "Recent",
  // where a folder typed into the location field cannot be chosen.
  write_text_file(config_ / "glib-2.0/settings/keyfile", "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  ::chmod(runtime_.path().c_str(), 0700);
  // The caller's display and bus variables are removed so nothing reaches the surrounding desktop;
  // private ones are appended only after their daemons report. NO_AT_BRIDGE keeps widgets off the
  // accessibility bus, and GDK_BACKEND=x11 sends windows to the X display.
  variables_ = with_overrides({{"HOME", home().string()},
                               {"XDG_CONFIG_HOME", config_.string()},
                               {"XDG_DATA_HOME", data_dir().string()},
                               {"XDG_CACHE_HOME", (home() / ".cache").string()},
                               {"XDG_RUNTIME_DIR", runtime_.path().string()},
                               {"GSETTINGS_BACKEND", "keyfile"},
                               {"NO_AT_BRIDGE", "1"},
                               {"GDK_BACKEND", "x11"}},
                              {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
  // Accessibility is enabled by erasing the exact entry added above.
  if (options.accessibility) std::erase(variables_, "NO_AT_BRIDGE=1");
  // The bus comes first because the keyring registers on it. Each later step runs only while
  // error_ is still empty.
  start_bus();
  if (error_.empty() && options.keyring) start_keyring();
  if (error_.empty() && options.own_display) {
    start_display();
  } else if (!options.shared_display.empty()) {
    display_ = options.shared_display;
    variables_.push_back("DISPLAY=" + display_);
  }
}

WindowEnvironment::~WindowEnvironment() {
  // Stops helpers in reverse start order; the members' own destructors afterwards find nothing
  // left to stop.
  keyring_.stop();
  bus_.stop();
  xvfb_.stop();
}

// Starts a daemon that reports one line (its address, its display) on
// descriptor 3, and reads that line.
Result<std::string> WindowEnvironment::start_reporting(ChildProcess& daemon, const std::vector<std::string>& argv,
                                                       const std::filesystem::path& errors) {
  int pipe[2];
  // Close-on-exec keeps both ends out of the child, except for the copy placed on descriptor 3.
  // The parent closes its write end right after the spawn, so read_line sees end of file if the
  // daemon exits without writing.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return failure("pipe failed");
  auto started = ChildProcess::spawn(argv, variables_, {}, errors, pipe[1]);
  ::close(pipe[1]);
  if (!started) {
    ::close(pipe[0]);
    return failure(started.error());
  }
  // Assigned before reading, so a daemon that reports nothing is still stopped with the
  // environment.
  daemon = std::move(*started);
  auto line = read_line(pipe[0], std::chrono::seconds(20));
  ::close(pipe[0]);
  // An empty line counts as a failure too, and the daemon's error log is appended to the message.
  if (!line || line->empty()) return failure(argv[0] + " reported nothing: " + read_file(errors));
  return line;
}

void WindowEnvironment::start_bus() {
  auto address =
      start_reporting(bus_, {"dbus-daemon", "--session", "--nofork", "--print-address=3"}, home() / "dbus.log");
  if (!address) {
    error_ = address.error();
    return;
  }
  variables_.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
}

void WindowEnvironment::start_keyring() {
  // The login keyring is made and unlocked with the password on its input.
  auto daemon = ChildProcess::spawn(
      {"sh", "-c", "printf pass | exec gnome-keyring-daemon --foreground --unlock --components=secrets"}, variables_,
      {}, home() / "keyring.log");
  if (!daemon) {
    error_ = daemon.error();
    return;
  }
  keyring_ = std::move(*daemon);
  // gdbus blocks until the Secret Service name appears on the private bus, for up to 10 s; a
  // nonzero status means it never appeared.
  auto waited = run({"gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"});
  if (!waited || waited->status != 0) {
    error_ = "the Secret Service did not appear on the private bus: " + read_file(home() / "keyring.log");
  }
}

void WindowEnvironment::start_display() {
  // Every X server compiles its keymap into one file of the same name (in
  // /var/lib/xkb, named by the keymap's digest), so two that start at once
  // can spoil each other's ("XKB: Failed to compile keymap"). Start-ups take
  // turns under a lock that every test process shares; by the time an X
  // server reports its display, its keyboard is set up.
  const int lock = open("/tmp/quillbay-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // When the lock file cannot be opened, Xvfb starts without taking turns.
  if (lock >= 0) {
    // flock is retried only when a signal interrupts it.
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Xvfb picks a free display and writes its number.
  auto number = start_reporting(xvfb_, {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                                home() / "xvfb.log");
  // Closing the descriptor releases the lock once the display is reported or the start has failed.
  if (lock >= 0) {
    close(lock);
  }
  if (!number) {
    error_ = number.error();
    return;
  }
  // -displayfd writes a bare number such as "1", which becomes ":1".
  display_ = ":" + *number;
  variables_.push_back("DISPLAY=" + display_);
}

Result<ChildProcess> WindowEnvironment::start(const std::vector<std::string>& argv, const std::string& log_name) {
  // Logs go to <log_name>.out and <log_name>.err in HOME; reusing a name truncates the earlier
  // logs.
  return ChildProcess::spawn(argv, variables_, home() / (log_name + ".out"), home() / (log_name + ".err"));
}

Result<ToolRun> WindowEnvironment::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // Each run is numbered ("run-1", "run-2", …), so every run keeps its own logs.
  const std::string name = "run-" + std::to_string(++runs_);
  auto child = start(argv, name);
  if (!child) return failure(child.error());
  auto status = child->wait(timeout);
  // Stopping even after a normal exit also kills anything the program left in its group, before
  // the logs are read.
  child->stop();
  if (!status) return failure(argv[0] + " did not end in time");
  return ToolRun{*status, read_file(home() / (name + ".out")), read_file(home() / (name + ".err"))};
}

}  // namespace quillbay::testing
