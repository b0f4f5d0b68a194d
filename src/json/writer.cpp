#include "json/writer.hpp"

namespace quillbay::json {

VoidResult append(std::string& out, const Ordered& value, Layout layout) {
  try {
    out += value.dump(layout == Layout::pretty ? 2 : -1);
  } catch (const nlohmann::json::type_error&) {
    return failure("string contains invalid UTF-8 characters");
  }
  return {};
}

Result<std::string> write(const Ordered& value, Layout layout) {
  std::string out;
  if (auto r = append(out, value, layout); !r) return failure(r.error());
  return out;
}

void append_string(std::string& out, std::string_view text) {
  out += Ordered(std::string(text)).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace quillbay::json
