#pragma once

#include <expected>

namespace quillbay {

// Why a receive produced no value.
enum class RecvError {
  closed,     // the sending side is gone (or the channel was closed) and nothing is left
  timed_out,  // the deadline passed first
};

template <class T>
using RecvResult = std::expected<T, RecvError>;

}  // namespace quillbay
