#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

std::size_t entries(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(AtomicWrite, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
  TempDir dir;
  auto file = dir / "settings.json";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  EXPECT_EQ(read_text_file(file), "first");
  ASSERT_TRUE(write_file_atomically(file, std::string(200000, 'x')));
  EXPECT_EQ(read_text_file(file), std::string(200000, 'x'));
  ASSERT_TRUE(write_file_atomically(file, ""));
  EXPECT_EQ(read_text_file(file), "");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicWrite, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "target" / "inner");
  auto r = write_file_atomically(dir / "target", "text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(entries(dir.path()), 1u);

  auto missing = write_file_atomically(dir / "no" / "such" / "file", "text");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ReadWholeFile, ReadsBytesAndReportsErrors) {
  TempDir dir;
  write_text_file(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(*read_whole_file(dir / "f"), std::string("a\0b", 3));
  EXPECT_EQ(read_whole_file(dir / "none").error(), "No such file or directory");
  EXPECT_EQ(read_whole_file(dir.path()).error(), "Is a directory");
}

TEST(AvailableSpace, AMissingFolderIsMeasuredOnItsNearestExistingParent) {
  TempDir temp;
  const auto missing = available_space(temp / "Downloads" / "Quillbay");
  const auto parent = available_space(temp.path());
  ASSERT_TRUE(missing && parent);
  EXPECT_EQ(missing->file_system, parent->file_system);
  write_text_file(temp / "file", "x");
  const auto under_a_file = available_space(temp / "file" / "Quillbay");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error(), "Not a directory");
}

// GLib reads the environment once, so this is the only test of the folders.
TEST(LinuxFolders, FollowTheXdgEnvironment) {
  TempDir home;
  write_text_file(home / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  EXPECT_EQ(*linux_app_data_dir(), home / "data" / "com.quillbay");
  EXPECT_EQ(*linux_app_config_dir(), home / "config" / "com.quillbay");
  EXPECT_EQ(*linux_download_dir(), home / "Fetched");
}

}  // namespace
}  // namespace quillbay::testing
