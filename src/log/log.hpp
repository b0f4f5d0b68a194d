#pragma once

// The program's log lines: "[component] text", progress on standard output,
// failures and warnings on standard error. Each line is written whole, so
// that lines from several threads do not mix, and its text with control
// characters escaped, so that texts from peers and servers inside it can
// neither start a line of their own nor drive the terminal.

#include <string>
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

namespace log {

// `text` with each control character (U+0000 to U+001F, U+007F to U+009F)
// written as \n, \r, \t or \u{1b}, and each byte that is no part of valid
// UTF-8 as \x9b. Everything else, the backslash too, stays as it is.
std::string escape_control_characters(std::string_view text);

// One logger a component, named after it.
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
