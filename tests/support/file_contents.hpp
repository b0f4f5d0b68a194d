#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quillbay::testing {

// `size` bytes that repeat nowhere, the same for the same seed.
VoidResult write_random_file(const std::filesystem::path& file, std::uint64_t size, std::uint64_t seed);
// Lower-case hexadecimal SHA-256 of the file's contents.
Result<std::string> sha256_of_file(const std::filesystem::path& file);

}  // namespace quillbay::testing
