#pragma once

#include <cstdio>
#include <string>

// The demos' lines: progress on standard output, failures on standard error.
inline void say(const std::string& line) {
  std::printf("[demo] %s\n", line.c_str());
  std::fflush(stdout);
}

inline void complain(const std::string& line) {
  std::fprintf(stderr, "[demo] %s\n", line.c_str());
  std::fflush(stderr);
}
