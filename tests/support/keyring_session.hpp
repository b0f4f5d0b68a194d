#pragma once

#include <sys/types.h>
#include <string>

#include "support/temp_dir.hpp"

namespace quillbay::testing {

// A private D-Bus session bus with an unlocked gnome-keyring on it, in a
// throw-away HOME. Starting it points this process's environment (HOME,
// XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS) at it, so start it before
// anything connects to the Secret Service. Both daemons are stopped by
// process id when the object goes away.
class PrivateKeyringSession {
 public:
  PrivateKeyringSession();
  ~PrivateKeyringSession();
  PrivateKeyringSession(const PrivateKeyringSession&) = delete;
  PrivateKeyringSession& operator=(const PrivateKeyringSession&) = delete;

  // Empty when the session is up; otherwise why it could not start.
  const std::string& error() const { return error_; }

 private:
  void start();
  void stop(pid_t& pid);

  TempDir home_;
  TempDir runtime_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string error_;
};

}  // namespace quillbay::testing
