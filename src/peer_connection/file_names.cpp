#include "peer_connection/file_names.hpp"

#include <optional>

#include "text/utf8.hpp"

namespace quillbay {
namespace {

// Longest transfer id kept in a temporary name.
constexpr std::size_t max_id_bytes = 64;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
      // Control characters, and those that change the direction of what
      // follows, so that a name cannot show another extension than it has.
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || text::is_bidi_control(cp);
  }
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
  const std::size_t budget =
      max_bytes > suffix.size() + extension.size() ? max_bytes - suffix.size() - extension.size() : 0;
  return std::string(text::cut_at_character_boundary(stem, budget)) + std::string(suffix) + std::string(extension);
}

}  // namespace

std::string replace_reserved_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto code_point = text::decode_code_point(text, i);
    if (!code_point) {
      // Not text: keep the byte as it is.
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (is_reserved(code_point->value)) {
      out.push_back('_');
    } else {
      out.append(text.substr(i, code_point->length));
    }
    i += code_point->length;
  }
  return out;
}

std::string sanitize_file_name(std::string_view offered) {
  const auto component = last_component(offered);
  std::string name =
      component && text::is_valid_utf8(*component) ? std::string(*component) : std::string(DEFAULT_RECEIVED_FILE_NAME);
  name = replace_reserved_characters(name);
  name = std::string(text::trim_unicode_white_space(name));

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
  return fit_name(name, suffix, max_file_name_bytes);
}

std::string temporary_file_name(std::string_view name, std::string_view transfer_id) {
  const std::string id(text::cut_at_character_boundary(replace_reserved_characters(transfer_id), max_id_bytes));
  const std::size_t fixed = 1 + 1 + id.size() + 5;  // ".", ".", id, ".part"
  std::string out = ".";
  out += fit_name(name, "", max_file_name_bytes - fixed);
  out += '.';
  out += id;
  out += ".part";
  return out;
}

}  // namespace quillbay
