#pragma once

// JSON writers for records and messages. Members keep the order in which
// they were added (nlohmann::ordered_json). Compact: no white space at all.
// Pretty: two-space indentation, "\n" line ends, "key": value, no line break
// after the closing brace. Strings escape the quotation mark, the backslash
// and U+0000..U+001F (\b \f \n \r \t, otherwise \u00xx); everything else is
// written as itself in UTF-8.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quillbay::json {

using Ordered = nlohmann::ordered_json;

enum class Layout { compact, pretty };

// Appends the text of `value` to `out`. Fails, leaving `out` as it was, with
// "string contains invalid UTF-8 characters" when a string is not UTF-8.
VoidResult append(std::string& out, const Ordered& value, Layout layout);

// The text of `value` alone.
Result<std::string> write(const Ordered& value, Layout layout);

// Appends one JSON string (quotes included); the text must be UTF-8.
void append_string(std::string& out, std::string_view text);

}  // namespace quillbay::json
