// The names of received files: the cleaning of an offered name against a
// version written from its rules (the last component of a Windows path,
// reserved, control and direction characters replaced, white space trimmed, trailing
// dots removed, "received-file" for nothing usable), and the numbered and
// temporary names made from it, which fit the file system and keep their
// form. The input is the offered name, a NUL byte and a transfer id (read
// as the receiver reads ids: decoded from the message as text).

#include "peer_connection/file_names.hpp"
#include "fuzz/support/fuzz.hpp"
#include "text/utf8.hpp"

namespace quillbay::fuzz {
namespace {

constexpr std::string_view fallback_name = "received-file";

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == '/' || c == '\\'; }

// One code point of `text` at `i` (advanced past it), or nothing for a byte
// that does not begin a well-formed sequence (then `i` moves one byte).
std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  for (std::size_t length = 1; length <= 4 && start + length <= text.size(); ++length) {
    if (is_utf8(text.substr(start, length))) {
      const auto lead = static_cast<unsigned char>(text[start]);
      char32_t code = length == 1 ? lead : lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(text[start + k]) & 0x3F);
      i = start + length;
      return code;
    }
  }
  i = start + 1;
  return std::nullopt;
}

bool replaced(char32_t c) {
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos || c <= 0x1F ||
         (c >= 0x7F && c <= 0x9F) || text::is_bidi_control(c);
}

bool white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

// Each replaced character as "_"; bytes that are not text stay as they are.
std::string replace_characters(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto c = decode(text, i);
    out += c && replaced(*c) ? std::string_view("_") : text.substr(start, i - start);
  }
  return out;
}

// The last component of `path` read as a Windows path; nothing when it has
// none left or the last is "..".
std::optional<std::string_view> last_component(std::string_view path) {
  std::size_t i = 0;
  bool verbatim = false;
  // The end of the component that begins at `from`.
  auto end_of = [&](std::size_t from) {
    while (from < path.size() && !(path[from] == '\\' || (!verbatim && path[from] == '/'))) ++from;
    return from;
  };
  if (path.starts_with("\\\\?\\")) {
    // Verbatim: "\\?\UNC\server\share", or "\\?\" and the component after it.
    verbatim = true;
    i = 4;
    if (path.substr(i).starts_with("UNC\\")) {
      i = end_of(i + 4);
      if (i < path.size()) i = end_of(i + 1);
    } else {
      i = end_of(i);
    }
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
      i = end_of(4);  // a device: "\\.\name"
    } else {
      // "\\server\share" with both names.
      const std::size_t server = end_of(2);
      if (server > 2 && server < path.size()) {
        const std::size_t share = end_of(server + 1);
        if (share > server + 1) i = share;
      }
    }
  } else if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
    i = 2;
  }
  std::optional<std::string_view> last;
  while (i < path.size()) {
    const std::size_t end = end_of(i);
    const auto component = path.substr(i, end - i);
    if (!component.empty() && component != ".") last = component;
    i = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::string sanitize(std::string_view offered) {
  const auto component = last_component(offered);
  std::string name(component && is_utf8(*component) ? *component : fallback_name);
  name = replace_characters(name);
  std::size_t first = std::string::npos;
  std::size_t last = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    if (!white_space(*decode(name, i))) {
      if (first == std::string::npos) first = start;
      last = i;
    }
  }
  name = first == std::string::npos ? std::string() : name.substr(first, last - first);
  while (name.ends_with('.')) name.pop_back();
  return name.empty() ? std::string(fallback_name) : name;
}

// "stem (n).ext", split at the last dot unless that is the first character.
std::string numbered(std::string_view name, std::uint64_t n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + " (" + std::to_string(n) + ")";
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

void check_on_disk_name(std::string_view name, std::string_view made, std::string_view what) {
  FUZZ_CHECK(!made.empty() && made.size() <= max_file_name_bytes, what << " " << printable(made));
  FUZZ_CHECK(made.find('/') == std::string_view::npos && made.find('\0') == std::string_view::npos,
             what << " " << printable(made));
  FUZZ_CHECK(!is_utf8(name) || is_utf8(made), what << " " << printable(made) << " from " << printable(name));
}

}  // namespace

QB_FUZZ_TARGET(input) {
  const std::size_t size = input.size();
  const auto nul = input.find('\0');
  const std::string_view offered = input.substr(0, nul);
  const std::string id =
      nul == std::string_view::npos ? std::string("transfer-1") : text::decode_utf8_lossy(input.substr(nul + 1));

  const std::string name = sanitize_file_name(offered);
  FUZZ_CHECK(name == sanitize(offered),
             printable(offered) << " gave " << printable(name) << ", expected " << printable(sanitize(offered)));
  FUZZ_CHECK(is_utf8(name), printable(name));

  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{size % 1000 + 2}}) {
    const std::string destination = destination_file_name(name, n);
    check_on_disk_name(name, destination, "destination");
    if (numbered(name, n).size() <= max_file_name_bytes) {
      FUZZ_CHECK(destination == numbered(name, n), printable(destination) << " for " << printable(name) << ", " << n);
    } else if (n > 0) {
      FUZZ_CHECK(destination.find(" (" + std::to_string(n) + ")") != std::string::npos, printable(destination));
    }
  }

  const std::string temporary = temporary_file_name(name, id);
  check_on_disk_name(name, temporary, "temporary");
  FUZZ_CHECK(temporary.starts_with('.') && temporary.ends_with(".part"), printable(temporary));
  const std::string short_form = "." + name + "." + replace_characters(id) + ".part";
  if (id.size() <= 64 && short_form.size() <= max_file_name_bytes) {
    FUZZ_CHECK(temporary == short_form, printable(temporary) << ", expected " << printable(short_form));
  }
}

}  // namespace quillbay::fuzz
