/*
 * Splits the paths a dialog returned into valid UTF-8 paths, which go to the page as JSON, and
 * other paths, which are dropped and named in a message for the user. quoted wraps a path in curly
 * quotes after lossy decoding, refusal picks the wording, and dialog_answer puts both parts into
 * one result.
 */
#include "shell/dialog_answer.hpp"

#include "text/utf8.hpp"

namespace quillbay {

namespace {

std::string quoted(const std::string& path) { return "\u201c" + text::decode_utf8_lossy(path) + "\u201d"; }

// Names each refused path with its undecodable bytes as U+FFFD.
std::string refusal(const std::vector<std::string>& refused, bool directory) {
  // For a folder only the first refused path is named, however many there are.
  if (directory) {
    return "The folder " + quoted(refused.front()) + " can't be used because its name is not valid text.";
  }
  if (refused.size() == 1) {
    return "The file " + quoted(refused.front()) + " can't be sent because its name is not valid text.";
  }
  std::string message = "These files can't be sent because their names are not valid text:";
  for (const std::string& path : refused) message += "\n" + quoted(path);
  return message;
}

}  // namespace

DialogAnswer dialog_answer(const std::vector<std::string>& paths, bool multiple, bool directory) {
  nlohmann::json chosen = nlohmann::json::array();
  std::vector<std::string> refused;
  for (const std::string& path : paths) {
    if (text::is_valid_utf8(path)) {
      chosen.push_back(path);
    } else {
      refused.push_back(path);
    }
  }
  DialogAnswer result{nullptr, refused.empty() ? std::string() : refusal(refused, directory)};
  // With `multiple` false only the first valid path is kept: for three paths whose second is
  // invalid, the answer is the first path as a string and the message names the second.
  if (!chosen.empty()) result.answer = multiple ? std::move(chosen) : std::move(chosen.front());
  return result;
}

}  // namespace quillbay
