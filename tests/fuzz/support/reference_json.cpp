/*
 * Recognizes JSON text without building values, deciding only whether the whole text is one valid
 * value within a nesting limit and where it first goes wrong. Each parse method advances the
 * shared cursor i_ and returns false on failure. fail keeps only the first failing offset, so the
 * failures returned while the recursion unwinds do not move it. run reports success, or the
 * failing offset together with token_end. token_end is the last byte a whole-token lexer would
 * read there, found by a second recognizer started at that offset.
 */
#include "fuzz/support/reference_json.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace quillbay::fuzz {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Recognizer {
 public:
  Recognizer(std::string_view text, std::size_t max_depth) : t_(text), n_(text.size()), max_depth_(max_depth) {}

  Recognized run() {
    Recognized out;
    // The comma operator skips trailing whitespace and then demands the end of input. "1 x" fails
    // at offset 2.
    if (value() && (skip_space(), i_ == n_)) {
      out.ok = true;
      return out;
    }
    if (!failed_) {
      // Reached with nothing recorded only when a value parsed but bytes remain. "[] ]" fails at
      // offset 3.
      fail(i_);  // something after the value
    }
    out.fail = fail_;
    out.token_end = token_end(fail_);
    return out;
  }

 private:
  bool fail(std::size_t at) {
    // The first failure wins. Later calls made as outer methods give up still return false but
    // keep fail_.
    if (!failed_) {
      failed_ = true;
      fail_ = at;
    }
    return false;
  }

  // Only these four bytes count as whitespace. A form feed falls through to value and fails where
  // it stands.
  void skip_space() {
    while (i_ < n_ && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  bool value() {
    skip_space();
    // An empty or all-space input fails at n_, one past the last byte.
    if (i_ == n_) return fail(n_);
    switch (t_[i_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (t_[i_] == '-' || is_digit(t_[i_])) return number();
        return fail(i_);
    }
  }

  bool open() {
    // The check comes before the bracket is consumed, so the failure lands on the bracket itself.
    // With max_depth 1, "[[]]" fails at offset 1.
    if (depth_ == max_depth_) return fail(i_);
    ++depth_;
    ++i_;
    return true;
  }

  bool array() {
    if (!open()) return false;
    skip_space();
    if (i_ < n_ && t_[i_] == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!value()) return false;
      skip_space();
      if (i_ == n_) return fail(n_);
      if (t_[i_] == ']') break;
      if (t_[i_] != ',') return fail(i_);
      ++i_;
    }
    ++i_;
    --depth_;
    return true;
  }

  bool object() {
    if (!open()) return false;
    skip_space();
    if (i_ < n_ && t_[i_] == '}') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      skip_space();
      if (i_ == n_) return fail(n_);
      // A key must be a string. If string() already failed inside the key, this fail(i_) leaves
      // the earlier offset in place.
      if (t_[i_] != '"' || !string()) return fail(i_);
      skip_space();
      if (i_ == n_) return fail(n_);
      if (t_[i_] != ':') return fail(i_);
      ++i_;
      if (!value()) return false;
      skip_space();
      if (i_ == n_) return fail(n_);
      if (t_[i_] == '}') break;
      if (t_[i_] != ',') return fail(i_);
      ++i_;
    }
    ++i_;
    --depth_;
    return true;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      // A literal cut off by the end fails at n_, a wrong byte fails where it stands: "tru" fails
      // at 3 and "trux" fails at 3.
      if (i_ == n_) return fail(n_);
      if (t_[i_] != c) return fail(i_);
      ++i_;
    }
    return true;
  }

  bool digits() {
    if (i_ == n_) return fail(n_);
    if (!is_digit(t_[i_])) return fail(i_);
    while (i_ < n_ && is_digit(t_[i_])) ++i_;
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    if (i_ == n_) return fail(n_);
    // A leading zero takes no further digits here. "01" reads 0, and then run fails at offset 1 on
    // the leftover '1'.
    if (t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < n_ && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < n_ && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    // Larger than any double: out of range (reported at its last byte).
    const std::string literal(t_.substr(start, i_ - start));
    // "1e400" overflows strtod to infinity and fails at offset 4, its last byte.
    if (std::isinf(std::strtod(literal.c_str(), nullptr))) return fail(i_ - 1);
    return true;
  }

  // Four hex digits; the code unit, or -1 after a failure.
  long hex4() {
    long value = 0;
    for (int k = 0; k < 4; ++k) {
      // Records the failure through the comma operator and returns -1 as the failure mark.
      if (i_ == n_) return fail(n_), -1;
      const int h = hex_value(t_[i_]);
      if (h < 0) return fail(i_), -1;
      value = value * 16 + h;
      ++i_;
    }
    return value;
  }

  bool escape() {
    ++i_;  // the backslash
    if (i_ == n_) return fail(n_);
    const char e = t_[i_];
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      ++i_;
      return true;
    }
    if (e != 'u') return fail(i_);
    ++i_;
    const long unit = hex4();
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(i_ - 1);  // a low surrogate alone
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate needs a low one in an escape of its own.
    for (char c : std::string_view("\\u")) {
      if (i_ == n_) return fail(n_);
      if (t_[i_] != c) return fail(i_);
      ++i_;
    }
    const long low = hex4();
    if (low < 0) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(i_ - 1);
    return true;
  }

  // One UTF-8 sequence, by the table of well-formed sequences.
  bool utf8() {
    const auto lead = static_cast<unsigned char>(t_[i_]);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int continuations = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      // Only the first continuation byte is narrowed. A minimum of A0 after E0 and 90 after F0
      // rules out overlong forms, a maximum of 9F after ED excludes surrogates, and a maximum of
      // 8F after F4 stops at U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail(i_);
    }
    ++i_;
    for (int k = 0; k < continuations; ++k) {
      if (i_ == n_) return fail(n_);
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF)) return fail(i_);
      ++i_;
    }
    return true;
  }

  bool string() {
    ++i_;  // the opening quote
    for (;;) {
      if (i_ == n_) return fail(n_);
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control bytes inside a string must be escaped, so they fail at their own offset.
      if (c < 0x20) return fail(i_);
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++i_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  // The last byte that a lexer taking whole tokens reads when the token at
  // `at` is not where it may stand.
  std::size_t token_end(std::size_t at) const {
    if (at >= n_) return at;
    const char c = t_[at];
    // Only strings, numbers and literals span several bytes. Any other byte is its own whole
    // token.
    if (c != '"' && c != '-' && !is_digit(c) && c != 't' && c != 'f' && c != 'n') return at;
    // A fresh recognizer with the same limit scans from at, so its failure state is separate from
    // this one's.
    Recognizer scan(t_, max_depth_);
    scan.i_ = at;
    if (scan.value()) return scan.i_ - 1;
    // A token that runs past the end is read up to the last byte, n_ - 1.
    return scan.fail_ >= n_ ? n_ - 1 : scan.fail_;
  }

  std::string_view t_;
  std::size_t n_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  // Meaningful only once failed_ is set.
  std::size_t fail_ = 0;
};

}  // namespace

Recognized recognize_json(std::string_view text, std::size_t max_depth) { return Recognizer(text, max_depth).run(); }

}  // namespace quillbay::fuzz
