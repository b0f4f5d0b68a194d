#include "text/quantities.hpp"

namespace quillbay::text {

std::string exact_byte_count(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  if (bytes != 0 && bytes % mib == 0) {
    return std::to_string(bytes / mib) + " MiB";
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string rounded_byte_count(std::uint64_t bytes, bool round_up) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) {
    return exact_byte_count(bytes);
  }
  int unit = 0;
  while (unit + 1 < 6 && bytes >> (10 * (unit + 2)) != 0) {
    ++unit;
  }
  const int shift = 10 * (unit + 1);
  const std::uint64_t whole = bytes >> shift;
  const std::uint64_t rest = bytes & ((std::uint64_t{1} << shift) - 1);
  // rest < 2^60 at most, so ten times it still fits.
  std::uint64_t tenths = whole * 10 + (rest * 10 >> shift);
  if (round_up && ((rest * 10) & ((std::uint64_t{1} << shift) - 1)) != 0) {
    ++tenths;
  }
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

std::string seconds_text(std::chrono::milliseconds duration) {
  std::string seconds = std::to_string(duration.count() / 1000);
  if (const auto millis = duration.count() % 1000; millis != 0) {
    std::string fraction = std::to_string(1000 + millis).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    seconds += "." + fraction;
  }
  return seconds + (duration == std::chrono::seconds(1) ? " second" : " seconds");
}

}  // namespace quillbay::text
