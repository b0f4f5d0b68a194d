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

}  // namespace quillbay::json
