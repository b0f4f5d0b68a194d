#include <gtest/gtest.h>

#include "platform/folders.hpp"

namespace quillbay::testing {
namespace {

TEST(DownloadFolder, XdgDirectoryThenHomeThenPasswordDatabase) {
  struct Case {
    const char* label;
    const char* xdg;
    const char* home;
    const char* passwd;
    const char* expected;  // nullptr: no folder
  };
  const Case cases[] = {
      {"XDG directory set", "/home/u/Fetched", "/home/u", "/home/p", "/home/u/Fetched"},
      {"XDG directory is the home folder, as xdg-user-dir answers it", "/home/u", "/home/u", "", "/home/u"},
      {"no XDG directory", "", "/home/u", "/home/p", "/home/u/Downloads"},
      {"relative XDG directory", "Fetched", "/home/u", "", "/home/u/Downloads"},
      {"no HOME", "", "", "/home/p", "/home/p/Downloads"},
      {"relative HOME", "", "home/u", "/home/p", "/home/p/Downloads"},
      {"XDG directory without any home", "/srv/in", "", "", "/srv/in"},
      {"no home anywhere", "", "", "", nullptr},
      {"relative values only", "Fetched", "home/u", "home/p", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto resolved = resolve_download_dir(c.xdg, c.home, c.passwd);
    if (c.expected) {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(*resolved, std::filesystem::path(c.expected));
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error(), "the user's Downloads folder is unknown (no XDG download directory is set)");
    }
  }
}

}  // namespace
}  // namespace quillbay::testing
