#include "peer_connection/file_names.hpp"

#include <gtest/gtest.h>

namespace quillbay::testing {
namespace {

TEST(SanitizeFileName, FollowsTheNameRules) {
  struct Case {
    std::string offered;
    std::string expected;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      // Directory parts, either separator, upward parts in the middle.
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\windows\\system.ini", "system.ini"},
      {"dir/../x.txt", "x.txt"},
      {"dir/", "dir"},
      {"dir\\.\\", "dir"},
      {"/etc/./shadow", "shadow"},
      // Nothing usable.
      {"", "received-file"},
      {".", "received-file"},
      {"..", "received-file"},
      {"a/..", "received-file"},
      {"C:", "received-file"},
      {"/", "received-file"},
      {"\\", "received-file"},
      {"C:\\", "received-file"},
      {"\\\\server\\share", "received-file"},
      {"\\\\server\\share\\", "received-file"},
      {"\\\\.\\COM1", "received-file"},
      {"\\\\?\\C:\\", "received-file"},
      {"\\\\?\\UNC\\server\\share", "received-file"},
      {"...", "received-file"},
      {" . . ", ". "},
      {" .. ", "received-file"},
      {". .", ". "},
      // Prefixes.
      {"C:secret.txt", "secret.txt"},
      {"c:\\Users\\me\\file.txt", "file.txt"},
      {"\\\\server\\share\\dir\\file.txt", "file.txt"},
      {"//server/share/file.txt", "file.txt"},
      {"\\\\.\\pipe\\name", "name"},
      {"\\\\?\\C:\\dir\\file.txt", "file.txt"},
      {"\\\\?\\UNC\\server\\share\\file.txt", "file.txt"},
      {"\\\\?\\dir\\a/b", "a_b"},  // after a verbatim prefix only "\" separates
      {"\\\\server", "server"},
      // Replaced characters.
      {"ab:c.txt", "ab_c.txt"},
      {":", "_"},
      {"a*b?c\"d<e>f|g", "a_b_c_d_e_f_g"},
      {"*?<>|\"", "______"},
      {"tab\there", "tab_here"},
      {"\tlead", "_lead"},
      {"trail\t", "trail_"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"del\x7F"
       "x",
       "del_x"},
      {"c1\xC2\x85"
       "x",
       "c1_x"},
      {"c1\xC2\x9F"
       "x",
       "c1_x"},
      // Direction controls: the disguised extension, each mark, embedding,
      // override and isolate, and the neighbours that stay.
      {"rtl\u202Egnp.exe", "rtl_gnp.exe"},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069", "____________"},
      {"\u061Cfdp.exe", "_fdp.exe"},
      {"\u2066a\u2069.txt", "_a_.txt"},
      {"\u200Dzwj\u2065\u206A\u2029", "\u200Dzwj\u2065\u206A"},
      // Trimming and trailing dots.
      {"  spaced name.txt  ", "spaced name.txt"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},
      {"\xE3\x80\x80ideographic\xE2\x80\x83", "ideographic"},
      {"name.", "name"},
      {"name...", "name"},
      {"name .", "name "},
      {"name. ", "name"},
      // Kept as they are.
      {".env", ".env"},
      {"CON", "CON"},
      {"nul.txt", "nul.txt"},
      {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt",
       "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt"},
      {"under_score-and.dots.tar.gz", "under_score-and.dots.tar.gz"},
      // Not text.
      {"bad\xFFname", "received-file"},
      {"ok/\xFF", "received-file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.offered), c.expected) << "offered: " << c.offered;
  }
}

TEST(DiskNames, NumberedVariantsKeepTheExtension) {
  struct Case {
    std::string name;
    std::uint64_t number;
    std::string expected;
  };
  const Case cases[] = {
      {"photo.jpg", 0, "photo.jpg"},
      {"photo.jpg", 1, "photo (1).jpg"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"README", 1, "README (1)"},
      {".env", 1, ".env (1)"},
      {".config.json", 3, ".config (3).json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destination_file_name(c.name, c.number), c.expected);
  }
}

TEST(DiskNames, LongNamesAreShortenedAtACharacterBoundary) {
  std::string stem;
  for (int i = 0; i < 150; ++i) {
    stem += "\xC3\xA9";  // two bytes each: 300 bytes
  }
  const std::string name = stem + ".txt";
  const std::string id = "transfer-0f1e2d3c-4b5a-4697-8877-665544332211";

  for (std::uint64_t n : {0, 1, 12345}) {
    const std::string disk = destination_file_name(name, n);
    EXPECT_LE(disk.size(), max_file_name_bytes);
    EXPECT_TRUE(disk.ends_with(n == 0 ? std::string(".txt") : " (" + std::to_string(n) + ").txt")) << disk;
    EXPECT_EQ(sanitize_file_name(disk), disk) << "cut inside a character";
  }

  const std::string temporary = temporary_file_name(name, id);
  EXPECT_LE(temporary.size(), max_file_name_bytes);
  EXPECT_TRUE(temporary.starts_with(std::string(".").append(stem, 0, 20)));
  EXPECT_TRUE(temporary.ends_with(".txt." + id + ".part")) << temporary;

  // A huge extension is not kept at the cost of the whole name.
  const std::string odd = "a." + std::string(400, 'x');
  EXPECT_LE(destination_file_name(odd, 1).size(), max_file_name_bytes);
  EXPECT_TRUE(destination_file_name(odd, 1).ends_with(" (1)"));
}

TEST(DiskNames, TemporaryNameHoldsTheIdSafely) {
  EXPECT_EQ(temporary_file_name("photo.jpg", "transfer-abc"), ".photo.jpg.transfer-abc.part");
  EXPECT_EQ(temporary_file_name("photo.jpg", "../x/y\\z:*"), ".photo.jpg..._x_y_z__.part");
  const std::string long_id(300, 'i');
  const std::string temporary = temporary_file_name("a.txt", long_id);
  EXPECT_LE(temporary.size(), max_file_name_bytes);
  EXPECT_TRUE(temporary.starts_with(".a.txt.iii"));
}

}  // namespace
}  // namespace quillbay::testing
