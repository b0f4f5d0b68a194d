/*
 * Tests how paths chosen in a file or folder dialog become an answer. Valid UTF-8 paths pass byte
 * for byte, while the others are left out. Each left-out path is named in a message, with its
 * invalid bytes shown as U+FFFD.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/dialog_answer.hpp"

namespace quillbay::testing {
namespace {

using nlohmann::json;

// One table row: the dialog's paths and mode flags, with the expected answer and refusal message.
struct Case {
  const char* what;
  std::vector<std::string> paths;
  bool multiple;
  bool directory;
  json answer;
  std::string message;
};

TEST(DialogAnswer, PassesUtf8PathsByteForByteAndLeavesOutTheOthersWithAMessage) {
  const std::string nfd = "/home/u/Cafe\xcc\x81.txt";          // e and a combining acute: kept, not composed
  const std::string replacement = "/home/u/\xef\xbf\xbd.txt";  // a real name holding U+FFFD
  const std::string latin1 = "/home/u/caf\xe9.txt";
  const std::string cut = "/home/u/\xe2\x82.txt";        // a sequence cut short
  const std::string surrogate = "/home/u/\xed\xa0\x80";  // U+D800 encoded
  const std::string overlong = "/home/u/\xc0\xaf.txt";   // '/' in two bytes
  const std::string folder = "/srv/\xff\xfe";
  // The answer is null when no valid path remains, a single string when multiple is false, and an
  // array otherwise. The message names one bad path alone or lists several, and says "used"
  // instead of "sent" for a folder.
  const std::vector<Case> cases = {
      {"nothing chosen", {}, true, false, nullptr, ""},
      {"one file, one path", {nfd}, false, false, nfd, ""},
      {"UTF-8 names go through as they are", {nfd, replacement}, true, false, json::array({nfd, replacement}), ""},
      {"one bad among good ones",
       {nfd, latin1, replacement},
       true,
       false,
       json::array({nfd, replacement}),
       "The file \u201c/home/u/caf\ufffd.txt\u201d can't be sent because its name is not valid text."},
      {"only bad ones",
       {cut, surrogate, overlong},
       true,
       false,
       nullptr,
       "These files can't be sent because their names are not valid text:\n"
       "\u201c/home/u/\ufffd.txt\u201d\n\u201c/home/u/\ufffd\ufffd\ufffd\u201d\n\u201c/home/u/\ufffd\ufffd.txt\u201d"},
      {"a single-file dialog",
       {latin1},
       false,
       false,
       nullptr,
       "The file \u201c/home/u/caf\ufffd.txt\u201d can't be sent because its name is not valid text."},
      {"a folder", {"/srv/d\xc3\xa9p\xc3\xb4t"}, false, true, "/srv/d\u00e9p\u00f4t", ""},
      {"a bad folder",
       {folder},
       false,
       true,
       nullptr,
       "The folder \u201c/srv/\ufffd\ufffd\u201d can't be used because its name is not valid text."},
  };
  for (const Case& c : cases) {
    // In the expected messages, the cut sequence becomes one U+FFFD, the encoded surrogate three,
    // and the overlong slash two.
    const DialogAnswer got = dialog_answer(c.paths, c.multiple, c.directory);
    EXPECT_EQ(got.answer, c.answer) << c.what;
    EXPECT_EQ(got.refused_message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace quillbay::testing
