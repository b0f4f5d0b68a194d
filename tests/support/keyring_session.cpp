/*
 * Sets up a private D-Bus session bus with an unlocked gnome-keyring for tests. start() first
 * points HOME and the XDG variables at the temporary folders, so both daemons inherit them. It
 * then spawns dbus-daemon and reads its address from a pipe, exports that address, and spawns the
 * keyring with its password on standard input. Finally it runs gdbus until the Secret Service name
 * appears. The first failing step leaves a message in error_ and skips the rest; the destructor
 * stops the keyring before the bus.
 */
#include "support/keyring_session.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillbay::testing {

namespace {

// Starts `argv` with stdin and stdout connected to the given descriptors
// (-1: /dev/null) and stderr on /dev/null. The child is stopped when this
// process ends. Returns the process id or -1.
pid_t spawn(std::vector<std::string> argv, int in, int out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Taken before fork so that the child can tell whether its parent already ended before the death
  // signal was armed.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The parent gets the child's id, or -1 when fork failed; only the child goes on.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent exited between fork and prctl, the child has been reparented and would never get
  // SIGTERM, so it quits with 127 instead of running on.
  if (::getppid() != parent) ::_exit(127);
  // The pipe ends passed in carry O_CLOEXEC, but dup2 clears that flag on the copies at 0 and 1,
  // so the program keeps them across execvp.
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(null, 2);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, never an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivateKeyringSession::PrivateKeyringSession() { start(); }

PrivateKeyringSession::~PrivateKeyringSession() {
  stop(keyring_pid_);
  stop(bus_pid_);
}

// A pid of -1 (never started or already stopped) is skipped, and resetting it below makes a second
// call do nothing.
void PrivateKeyringSession::stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_for(pid);
  pid = -1;
}

void PrivateKeyringSession::start() {
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_.path() / ".local/share").c_str(), 1);
  ::unsetenv("DISPLAY");

  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // --print-address=1 makes the daemon write its address on descriptor 1, which is the pipe's
  // write end.
  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, -1, address_pipe[1]);
  ::close(address_pipe[1]);
  if (bus_pid_ < 0) {
    ::close(address_pipe[0]);
    error_ = "could not start dbus-daemon";
    return;
  }
  std::string address;
  char c;
  while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(address_pipe[0]);
  if (address.empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  int password_pipe[2];
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // --unlock makes the keyring read its password from standard input, which is the read end of
  // this pipe.
  keyring_pid_ =
      spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, password_pipe[0], -1);
  ::close(password_pipe[0]);
  // The login keyring's password for this throw-away HOME.
  [[maybe_unused]] auto written = ::write(password_pipe[1], "pass", 4);
  ::close(password_pipe[1]);
  if (keyring_pid_ < 0) {
    error_ = "could not start gnome-keyring-daemon";
    return;
  }
  // Exits 0 once the name is owned on the bus; a 10 second timeout gives a nonzero code instead.
  pid_t waiter = spawn({"gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"}, -1, -1);
  if (waiter < 0 || wait_for(waiter) != 0) error_ = "the Secret Service did not appear on the private bus";
}

}  // namespace quillbay::testing
