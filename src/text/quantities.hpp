#pragma once

// Byte counts and durations as the program's messages write them.

#include <chrono>
#include <cstdint>
#include <string>

namespace quillbay::text {

// "1 byte", "1000 bytes", or "4 MiB" for a whole number of mebibytes.
std::string exact_byte_count(std::uint64_t bytes);

// "512 bytes", "1.5 KiB", … "8.0 EiB": one decimal in the largest binary
// unit that fits, rounded up or down as asked.
std::string rounded_byte_count(std::uint64_t bytes, bool round_up);

// "1 second", "30 seconds", "1.5 seconds", "0.25 seconds": seconds with the
// milliseconds that are not zero.
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace quillbay::text
