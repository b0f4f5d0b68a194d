#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace quillbay::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A file of the build's development certificates.
inline std::string cert_path(const std::string& file) { return std::string(QUILLBAY_BINARY_DIR) + "/certs/" + file; }

}  // namespace quillbay::testing
