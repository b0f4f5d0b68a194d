#include "peer_connection/file_names.hpp"

#include <optional>

namespace quillbay {
namespace {

// Longest transfer id kept in a temporary name.
constexpr std::size_t MAX_ID_BYTES = 64;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one code point of valid UTF-8 at `i`, advancing `i`; nullopt for
// invalid input.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > s.size()) {
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(c)) {
      return std::nullopt;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  i += length;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!next_code_point(s, i)) {
      return false;
    }
  }
  return true;
}

bool is_reserved(char32_t cp) {
  switch (cp) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

bool is_white_space(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85;
}

// The last component of `path` read as a Windows path; nullopt when there is
// none or it is "..".
std::optional<std::string_view> last_component(std::string_view path) {
  auto any_separator = [](char c) { return c == '/' || c == '\\'; };
  bool verbatim = false;
  std::size_t pos = 0;

  // Up to the next separator from `from`; returns the end of the part.
  auto part_end = [&](std::size_t from) {
    std::size_t i = from;
    while (i < path.size() && !(path[i] == '\\' || (!verbatim && path[i] == '/'))) {
      ++i;
    }
    return i;
  };

  if (path.starts_with("\\\\?\\")) {
    verbatim = true;
    pos = 4;
    if (path.substr(pos).starts_with("UNC\\")) {
      pos += 4;
      const std::size_t server_end = part_end(pos);
      pos = server_end < path.size() ? part_end(server_end + 1) : server_end;
    } else if (path.size() >= pos + 2 && is_ascii_letter(path[pos]) && path[pos + 1] == ':' &&
               (path.size() == pos + 2 || path[pos + 2] == '\\')) {
      pos += 2;
    } else {
      pos = part_end(pos);
    }
  } else if (path.size() >= 2 && any_separator(path[0]) && any_separator(path[1])) {
    if (path.size() >= 4 && path[2] == '.' && any_separator(path[3])) {
      pos = part_end(4);
    } else {
      const std::size_t server_end = part_end(2);
      if (server_end > 2 && server_end < path.size()) {
        const std::size_t share_end = part_end(server_end + 1);
        if (share_end > server_end + 1) {
          pos = share_end;
        }
      }
    }
  } else if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    pos = 2;
  }

  std::optional<std::string_view> last;
  while (pos < path.size()) {
    const std::size_t end = part_end(pos);
    const std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      last = component;
    }
    pos = end + 1;
  }
  if (last && *last == "..") {
    return std::nullopt;
  }
  return last;
}

// Cuts `text` to at most `max_bytes` at a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) {
    --end;
  }
  return text.substr(0, end);
}

// "stem{suffix}.ext" within `max_bytes`, shortening the stem first.
std::string fit_name(std::string_view name, std::string_view suffix, std::size_t max_bytes) {
  std::string_view stem = name;
  std::string_view extension;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);  // with its dot
  }
  if (stem.size() + suffix.size() + extension.size() <= max_bytes) {
    return std::string(stem) + std::string(suffix) + std::string(extension);
  }
  if (extension.size() + suffix.size() >= max_bytes / 2) {
    // An extension this long is not worth keeping.
    stem = name;
    extension = {};
  }
  const std::size_t budget = max_bytes > suffix.size() + extension.size() ? max_bytes - suffix.size() - extension.size() : 0;
  return std::string(cut_utf8(stem, budget)) + std::string(suffix) + std::string(extension);
}

}  // namespace

std::string replace_reserved_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto cp = next_code_point(text, i);
    if (!cp) {
      // Not text: keep the byte as it is.
      out.push_back(text[start]);
      i = start + 1;
      continue;
    }
    if (is_reserved(*cp)) {
      out.push_back('_');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string sanitize_file_name(std::string_view offered) {
  const auto component = last_component(offered);
  std::string name = component && is_valid_utf8(*component) ? std::string(*component)
                                                             : std::string(DEFAULT_RECEIVED_FILE_NAME);
  name = replace_reserved_characters(name);

  // Trim white space at both ends, by code point.
  std::size_t first = name.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const auto cp = next_code_point(name, i);
    if (!cp) {
      break;
    }
    if (!is_white_space(*cp)) {
      if (first == name.size()) {
        first = start;
      }
      last = i;
    }
  }
  name = first < last ? name.substr(first, last - first) : std::string();

  while (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  if (name.empty()) {
    return std::string(DEFAULT_RECEIVED_FILE_NAME);
  }
  return name;
}

std::string destination_file_name(std::string_view name, std::uint64_t number) {
  const std::string suffix = number == 0 ? std::string() : " (" + std::to_string(number) + ")";
  return fit_name(name, suffix, MAX_FILE_NAME_BYTES);
}

std::string temporary_file_name(std::string_view name, std::string_view transfer_id) {
  const std::string id(cut_utf8(replace_reserved_characters(transfer_id), MAX_ID_BYTES));
  const std::size_t fixed = 1 + 1 + id.size() + 5;  // ".", ".", id, ".part"
  std::string out = ".";
  out += fit_name(name, "", MAX_FILE_NAME_BYTES - fixed);
  out += '.';
  out += id;
  out += ".part";
  return out;
}

}  // namespace quillbay
