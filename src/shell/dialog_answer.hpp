#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillbay {

// What the open dialog gives the page for the paths the user chose. The
// page holds paths as text, so a path that is not valid UTF-8 cannot reach
// it intact: it is left out, never passed on in a form that names another
// file, and the user is told of it.
struct DialogAnswer {
  // null, one path or (when several could be chosen) a list of paths; null
  // when nothing is left.
  nlohmann::json answer;
  // The message for the paths left out, empty when there are none.
  std::string refused_message;
};

// `paths` are the chosen file names exactly as the system gave them. Valid
// UTF-8 paths pass byte for byte, in their order.
DialogAnswer dialog_answer(const std::vector<std::string>& paths, bool multiple, bool directory);

}  // namespace quillbay
