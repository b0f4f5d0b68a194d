#pragma once

// The program's log lines: "[component] text", progress on standard output,
// failures and warnings on standard error. Each line is written whole, so
// that lines from several threads do not mix, and its text with control and
// direction characters escaped and cut to a bound, so that texts from peers
// and servers inside it can neither start a line of their own, drive the
// terminal, reorder what it shows nor fill the log with one line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillbay {

class Logger {
 public:
  // Without a component, lines are written as they are given.
  explicit constexpr Logger(std::string_view component = {}) : component_(component) {}

  // Progress: standard output.
  void info(std::string_view text) const;
  // A failure or a warning: standard error.
  void error(std::string_view text) const;
  // A failure caused by what `source` (a peer's device id) sent. Of the
  // lines from one place in the code about one source, one a second is
  // written; the next one written after that second says how many like it
  // were left out.
  void error_from(std::string_view source, std::string_view text,
                  std::source_location site = std::source_location::current()) const;

 private:
  std::string_view component_;
};

namespace log {

// `text` with each control character (U+0000 to U+001F, U+007F to U+009F),
// each direction-changing character (text::is_bidi_control), the invisible
// or line-breaking U+200B, U+2028, U+2029 and U+FEFF, and
// the backslash written as \n, \r, \t, \\ or \u{1b}, and each byte that is
// no part of valid UTF-8 as \x9b.
std::string escape_control_characters(std::string_view text);

// Texts longer than this many bytes are written as their first 768 and last
// 256 bytes, with the number of bytes left out between them.
inline constexpr std::size_t max_text_bytes = 1024;

// `text` cut to max_text_bytes as above, then escaped: what a log line says.
std::string line_text(std::string_view text);

// Which repeated lines to write: for each key (a place in the code and a
// source), the first line is written and the others within `window` of it
// are counted; the first line after that window is written with the count,
// and opens the next one. At most `max_keys` keys are followed; the sources
// beyond them share one key for their place, so that sources made up
// without end still give one line a window at each place.
class RepeatLimit {
 public:
  explicit RepeatLimit(std::chrono::steady_clock::duration window = std::chrono::seconds(1),
                       std::size_t max_keys = 4096)
      : window_(window), max_keys_(max_keys) {}

  // Nothing when the line is left out; otherwise how many lines with its
  // key were left out before it.
  std::optional<std::uint64_t> admit(std::string_view place, std::string_view source,
                                     std::chrono::steady_clock::time_point now);
  // Forgets every key, as at the start.
  void clear();

 private:
  struct Window {
    std::chrono::steady_clock::time_point end;
    std::uint64_t left_out = 0;
  };
  std::optional<std::uint64_t> count(Window& window, std::chrono::steady_clock::time_point now);

  std::chrono::steady_clock::duration window_;
  std::size_t max_keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mutex_
  // Per place, the sources that found no key of their own; guarded by mutex_.
  std::unordered_map<std::string, Window> shared_;
};

// The one that Logger::error_from uses.
RepeatLimit& repeated_lines();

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
