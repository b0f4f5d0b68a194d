#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {

// A network path emulated on this namespace's loopback by tools/netpath,
// one of the profiles of tools/netpath/profiles.tsv: all UDP (the data
// channels' traffic) is held for the round trip and dropped with the loss,
// at the rate and MTU of the profile; the local cloud's TCP is left alone.
// Started in the test's own private network namespace (the test main's)
// and ready when the constructor returns; stopped by process id when the
// object goes away, which puts lo back as it was. `options` go to
// `netpath up` as they are (for example {"--loss", "3"}).
class NetworkPath {
 public:
  explicit NetworkPath(const std::string& profile, std::vector<std::string> options = {});
  ~NetworkPath();
  NetworkPath(const NetworkPath&) = delete;
  NetworkPath& operator=(const NetworkPath&) = delete;

  // Empty when the path is up; otherwise why it could not start.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The loss of each packet from now on, in percent (100 is a blackout).
  VoidResult set_loss(double percent);
  // Back to the profile's delay and loss.
  VoidResult reset();

  // What the path did since it was ready.
  struct Stats {
    std::uint64_t passed = 0;
    std::uint64_t dropped = 0;
    std::uint64_t reordered = 0;
    // Dropped by the kernel, not by the profile: the emulator fell behind.
    std::uint64_t overflowed = 0;
  };
  Result<Stats> stats();

  // A line of netpath's control commands; its answer after "ok ".
  Result<std::string> command(const std::string& line);

 private:
  void stop();

  TempDir folder_;
  std::string control_;
  std::string error_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread output_;
};

}  // namespace quillbay::testing
