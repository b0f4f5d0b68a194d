#include "log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "text/quantities.hpp"
#include "text/utf8.hpp"

namespace quillbay {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || text::is_bidi_control(c) || c == 0x200b || c == 0x2028 ||
         c == 0x2029 || c == 0xfeff;
}

void append_code_point_escape(std::string& out, char32_t c) {
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && (c >> shift) == 0) {
    shift -= 4;
  }
  for (; shift >= 0; shift -= 4) {
    out += hex_digits[(c >> shift) & 0xf];
  }
  out += '}';
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

void write_line(std::FILE* stream, std::string_view component, std::string_view text, std::string_view suffix = {}) {
  std::string line;
  line.reserve(component.size() + std::min(text.size(), 2 * log::max_text_bytes) + suffix.size() + 4);
  if (!component.empty()) {
    line += '[';
    line += component;
    line += "] ";
  }
  line += log::line_text(text);
  line += suffix;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string log::escape_control_characters(std::string_view text) {
  if (std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte >= 0x7f || c == '\\';
      })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size();) {
    const auto code_point = text::decode_code_point(text, at);
    if (!code_point) {
      const auto byte = static_cast<unsigned char>(text[at]);
      out += "\\x";
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 0xf];
      ++at;
      continue;
    }
    const char32_t c = code_point->value;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (is_escaped(c)) {
      append_code_point_escape(out, c);
    } else {
      out.append(text.substr(at, code_point->length));
    }
    at += code_point->length;
  }
  return out;
}

std::string log::line_text(std::string_view text) {
  if (text.size() <= max_text_bytes) {
    return escape_control_characters(text);
  }
  // Cut where characters start, so that no sequence is split into bytes
  // that would read as invalid.
  const std::string_view head = text::cut_at_character_boundary(text, max_text_bytes * 3 / 4);
  std::size_t tail_start = text.size() - max_text_bytes / 4;
  for (int i = 0; i < 3 && tail_start < text.size() && is_continuation(text[tail_start]); ++i) {
    ++tail_start;
  }
  const std::string_view tail = text.substr(tail_start);
  return escape_control_characters(head) + "[" + text::exact_byte_count(text.size() - head.size() - tail.size()) +
         " left out]" + escape_control_characters(tail);
}

std::optional<std::uint64_t> log::RepeatLimit::count(Window& window, std::chrono::steady_clock::time_point now) {
  if (now < window.end) {
    ++window.left_out;
    return std::nullopt;
  }
  const std::uint64_t left_out = window.left_out;
  window = Window{now + window_, 0};
  return left_out;
}

std::optional<std::uint64_t> log::RepeatLimit::admit(std::string_view place, std::string_view source,
                                                     std::chrono::steady_clock::time_point now) {
  std::string key(place);
  key += '\0';
  key += source;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(key); it != windows_.end()) {
    return count(it->second, now);
  }
  if (windows_.size() >= max_keys_) {
    std::erase_if(windows_, [now](const auto& entry) { return entry.second.end <= now; });
  }
  if (windows_.size() < max_keys_) {
    windows_.emplace(std::move(key), Window{now + window_, 0});
    return 0;
  }
  auto [shared, added] = shared_.try_emplace(std::string(place), Window{now + window_, 0});
  return added ? std::optional<std::uint64_t>(0) : count(shared->second, now);
}

void log::RepeatLimit::clear() {
  std::lock_guard lock(mutex_);
  windows_.clear();
  shared_.clear();
}

log::RepeatLimit& log::repeated_lines() {
  static RepeatLimit limit;
  return limit;
}

void Logger::info(std::string_view text) const { write_line(stdout, component_, text); }
void Logger::error(std::string_view text) const { write_line(stderr, component_, text); }

void Logger::error_from(std::string_view source, std::string_view text, std::source_location site) const {
  std::string place(component_);
  place += '\0';
  place += site.file_name();
  place += ':';
  place += std::to_string(site.line());
  // A long source shares its key with others of the same beginning.
  const auto left_out = log::repeated_lines().admit(place, source.substr(0, 128), std::chrono::steady_clock::now());
  if (!left_out) {
    return;
  }
  write_line(stderr, component_, text,
             *left_out == 0 ? std::string() : " (" + std::to_string(*left_out) + " more like it left out)");
}

}  // namespace quillbay
