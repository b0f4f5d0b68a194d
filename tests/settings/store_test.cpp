/*
 * Tests loading and saving application settings in a JSON file under the fake shell's
 * configuration folder. Load gives defaults when no file exists and reports parse, read and
 * folder-lookup errors with the file path. Saving a receive folder first checks that the folder
 * exists and is a directory, and loads the current file. It then rewrites the file with only the
 * receiveDirectory key and updates the in-memory cell only on success. A failed write leaves the
 * old file whole with no stray file beside it.
 */
#include <gtest/gtest.h>

#include "settings/store.hpp"
#include "support/fake_shell.hpp"
#include "support/file_size_limit.hpp"

namespace quillbay::testing {
namespace {

class SettingsStore : public ::testing::Test {
 protected:
  std::filesystem::path settings_file() { return *shell.app_config_dir() / "settings.json"; }
  std::filesystem::path make_folder(const std::string& name) {
    auto p = shell.root() / name;
    std::filesystem::create_directories(p);
    return p;
  }
  // Reads the folder the cell now holds, which starts as default_folder.
  std::filesystem::path in_cell() { return *read_receive_directory(cell); }

  FakeShellHandle shell;
  const std::filesystem::path default_folder = shell.root() / "Downloads" / "Quillbay";
  // cell is declared after default_folder, so its initializer sees the path already built.
  ReceiveDirectoryCell cell{default_folder};
};

TEST_F(SettingsStore, LoadWithoutFileGivesDefaultsAndCreatesNothing) {
  auto r = load_settings(shell);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ApplicationSettings{});
  // Loading must not create the configuration folder when no file exists.
  EXPECT_FALSE(std::filesystem::exists(settings_file().parent_path()));
}

TEST_F(SettingsStore, LoadFailures) {
  write_text_file(settings_file(), "");
  EXPECT_EQ(load_settings(shell).error(), "Could not parse Quillbay settings from " + settings_file().string() +
                                              ": EOF while parsing a value at line 1 column 0");
  std::filesystem::remove(settings_file());
  // A directory at the settings path turns the read into an "Is a directory" error.
  std::filesystem::create_directories(settings_file());
  EXPECT_EQ(load_settings(shell).error(),
            "Could not read Quillbay settings from " + settings_file().string() + ": Is a directory");
  shell.app_config_error = "no config folder";
  EXPECT_EQ(load_settings(shell).error(), "Could not resolve the Quillbay configuration directory: no config folder");
}

TEST_F(SettingsStore, SaveCreatesTheFolderWritesTheFileAndUpdatesTheCell) {
  // The backslash in the folder name checks JSON escaping: the file must hold it doubled.
  auto target = make_folder("Received \\ files");
  ASSERT_TRUE(save_receive_directory(shell, cell, target.string()));
  EXPECT_EQ(in_cell(), target);
  EXPECT_EQ(read_text_file(settings_file()),
            "{\n  \"receiveDirectory\": \"" + (shell.root() / "Received \\\\ files").string() + "\"\n}");
  EXPECT_EQ(load_settings(shell)->receive_directory, target);
  // Only the settings file is in the folder: no temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_file().parent_path()), {}), 1);
}

TEST_F(SettingsStore, SaveKeepsOnlyTheReceiveDirectory) {
  write_text_file(settings_file(), R"({"theme": "dark", "receiveDirectory": null, "n": [1]})");
  auto target = make_folder("in");
  // The other keys and the null value are dropped, so the file holds only the new
  // receiveDirectory.
  ASSERT_TRUE(save_receive_directory(shell, cell, target.string()));
  EXPECT_EQ(read_text_file(settings_file()), "{\n  \"receiveDirectory\": \"" + target.string() + "\"\n}");
}

TEST_F(SettingsStore, SaveRefusalsLeaveFileAndCellAlone) {
  auto file = shell.root() / "plain.txt";
  write_text_file(file, "x");
  const std::string original = R"({"receiveDirectory": "/old"})";
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // gives the folder text to save
    std::string expected;
  };
  // Each case starts from the same original file. Blanks are not trimmed to empty, so they fail as
  // missing. A NUL byte after an existing folder is refused rather than the path being cut at the
  // NUL.
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "A receive directory is required."},
      {"blanks", [] { return std::string("   "); }, "The selected receive directory does not exist."},
      {"missing", [&] { return (shell.root() / "nope").string(); }, "The selected receive directory does not exist."},
      {"NUL byte after an existing folder", [&] { return make_folder("real").string() + std::string("\0x", 2); },
       "The selected receive directory does not exist."},
      {"a file", [&] { return file.string(); }, "The selected receive location is not a directory."},
      {"broken settings",
       [&] {
         write_text_file(settings_file(), "{\"receiveDirectory\": ");
         return make_folder("ok").string();
       },
       "Could not parse Quillbay settings from " + settings_file().string() +
           ": EOF while parsing a value at line 1 column 21"},
      {"not UTF-8", [&] { return make_folder("bad\xff").string(); },
       "Could not serialize Quillbay settings: path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    write_text_file(settings_file(), original);
    // arrange may rewrite the settings file itself, so the before text is read only after it runs.
    std::string folder = c.arrange();
    std::string before = read_text_file(settings_file());
    auto r = save_receive_directory(shell, cell, folder);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_EQ(read_text_file(settings_file()), before) << c.name;
    // Every refusal must leave the cell at its default.
    EXPECT_EQ(in_cell(), default_folder) << c.name;
  }
}

TEST_F(SettingsStore, WriteFailingPartWayKeepsTheOldFileWhole) {
  const std::string original = R"({"receiveDirectory": "/old"})";
  write_text_file(settings_file(), original);
  auto target = make_folder("in");
  VoidResult r;
  {
    // The limit holds only inside this block. The 28-byte original is already on disk, and the new
    // text exceeds 16 bytes, so the write fails part way.
    testing::FileSizeLimit limit(16);  // the new text is longer
    r = save_receive_directory(shell, cell, target.string());
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not save Quillbay settings to " + settings_file().string() + ": File too large");
  EXPECT_EQ(read_text_file(settings_file()), original);
  // A single entry in the folder means the failed write left no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_file().parent_path()), {}), 1);
  EXPECT_EQ(in_cell(), default_folder);
}

TEST_F(SettingsStore, SaveFailuresWhileWriting) {
  auto target = make_folder("in");

  // A file where the configuration folder should be.
  std::filesystem::create_directories(shell.root() / "config");
  // A plain file now sits where the configuration folder goes.
  write_text_file(settings_file().parent_path(), "not a folder");
  auto r = save_receive_directory(shell, cell, target.string());
  ASSERT_FALSE(r);
  // The load step meets the file first: its metadata query fails ("Not a
  // directory"), so the defaults are used and the folder creation fails.
  EXPECT_TRUE(r.error().starts_with("Could not create Quillbay settings directory " +
                                    settings_file().parent_path().string() + ": "))
      << r.error();
  // Removes that file so the next case can build a folder in its place.
  std::filesystem::remove(settings_file().parent_path());

  // A folder in place of the settings file: the load fails to read it.
  std::filesystem::create_directories(settings_file() / "inner");
  EXPECT_EQ(save_receive_directory(shell, cell, target.string()).error(),
            "Could not read Quillbay settings from " + settings_file().string() + ": Is a directory");
  EXPECT_EQ(in_cell(), default_folder);

  shell.app_config_error = "no config";
  // A failed folder lookup is reported before any file is touched.
  EXPECT_EQ(save_receive_directory(shell, cell, target.string()).error(),
            "Could not resolve the Quillbay configuration directory: no config");
}

}  // namespace
}  // namespace quillbay::testing
