#pragma once

#include <expected>
#include <string>

namespace quillbay {

// A fallible operation's outcome: its value, or one message for the user.
template <class T>
using Result = std::expected<T, std::string>;

using VoidResult = std::expected<void, std::string>;

inline std::unexpected<std::string> failure(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quillbay
