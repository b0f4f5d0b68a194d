#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillbay {

// The operating system's text for an error number ("No such file or directory").
std::string os_error_text(int error_number);

// Writes every byte of `bytes` to `fd`, retrying interrupted and partial
// writes (a write that takes none is an error). The error text on failure.
std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads a whole file; fails with the operating system's error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with `contents` in one step: the text goes to a new
// temporary file in the same folder, is flushed to disk and then renamed
// over `path`, so readers see the old file or the new one, never a part.
// The temporary file is removed on failure. Fails with the operating
// system's error text.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view contents);

}  // namespace quillbay
