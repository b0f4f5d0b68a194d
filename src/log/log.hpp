#pragma once

// The program's log lines: "[component] text", progress on standard output,
// failures and warnings on standard error. Each line is written whole, so
// that lines from several threads do not mix.

#include <string_view>

namespace quillbay {

class Logger {
 public:
  // Without a component, lines are written as they are given.
  explicit constexpr Logger(std::string_view component = {}) : component_(component) {}

  // Progress: standard output.
  void info(std::string_view text) const;
  // A failure or a warning: standard error.
  void error(std::string_view text) const;

 private:
  std::string_view component_;
};

// One logger a component, named after it.
namespace log {
inline constexpr Logger application{"application"};
inline constexpr Logger event_bridge{"event-bridge"};
inline constexpr Logger events{"events"};
inline constexpr Logger file_transfer{"file-transfer"};
inline constexpr Logger identity{"identity"};
inline constexpr Logger peer_connection{"peer-connection"};
inline constexpr Logger signaling{"signaling"};
// Whole lines that already carry their component's prefix, such as the
// WebRTC adapter's notices about the ICE servers it leaves out.
inline constexpr Logger preformatted{};
}  // namespace log

}  // namespace quillbay
