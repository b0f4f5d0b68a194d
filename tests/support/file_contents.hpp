#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillbay::testing {

// `size` bytes that repeat nowhere, the same for the same seed.
VoidResult write_random_file(const std::filesystem::path& file, std::uint64_t size, std::uint64_t seed);
// Lower-case hexadecimal SHA-256 of the file's contents.
Result<std::string> sha256_of_file(const std::filesystem::path& file);

// `size` bytes of a pattern that does not repeat within a chunk, the same for
// the same seed.
std::string pattern_bytes(std::size_t size, std::uint32_t seed = 2463534242u);
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace quillbay::testing
