#pragma once

#include <filesystem>

namespace quillbay::testing {

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path`, creating missing parent folders.
void write_text_file(const std::filesystem::path& path, const std::string& contents);
// The whole contents of `path`; throws when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace quillbay::testing
