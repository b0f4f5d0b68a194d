#include "log/log.hpp"

#include <cstdio>
#include <string>

namespace quillbay {
namespace {

void write_line(std::FILE* stream, std::string_view component, std::string_view text) {
  std::string line;
  line.reserve(component.size() + text.size() + 4);
  if (!component.empty()) {
    line += '[';
    line += component;
    line += "] ";
  }
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Logger::info(std::string_view text) const { write_line(stdout, component_, text); }
void Logger::error(std::string_view text) const { write_line(stderr, component_, text); }

}  // namespace quillbay
