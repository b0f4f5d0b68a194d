#include "http/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillbay {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_host_byte(unsigned char c) {
  // Registered names, IPv4 literals and percent-encoded bytes; no white space,
  // controls or delimiters.
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c >= 0x80;
}

}  // namespace

std::string ParsedUrl::host_header() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!default_port) {
    out += ":" + port;
  }
  return out;
}

std::string api_address(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) {
    base_url.remove_suffix(1);
  }
  std::string out(base_url);
  out += path;
  return out;
}

// Our own reading rather than Boost.URL's: its errors are not the texts this
// program reports, and its rules differ where ours are deliberate (an empty
// port means 443, port 0 and user information are refused).
Result<ParsedUrl> parse_url(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return failure("invalid address `" + std::string(url) + "`: " + std::string(why));
  };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return invalid("not an absolute URL");
  }
  ParsedUrl parsed;
  parsed.scheme = lower(url.substr(0, scheme_end));
  if (parsed.scheme != "https" && parsed.scheme != "wss") {
    return invalid("unsupported scheme");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return invalid("user information is not supported");
  }

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return invalid("unterminated IPv6 literal");
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return invalid("unexpected text after the host");
      }
      port = after.substr(1);
    }
    if (host.empty() ||
        !std::ranges::all_of(host, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; })) {
      return invalid("invalid IPv6 literal");
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    if (host.empty()) {
      return invalid("empty host");
    }
    if (!std::ranges::all_of(host, [](unsigned char c) { return is_host_byte(c); })) {
      return invalid("invalid host");
    }
  }
  parsed.host = std::string(host);

  if (port.empty()) {
    parsed.port = "443";
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid("invalid port");
    }
    parsed.port = std::to_string(value);
    parsed.default_port = value == 443;
  }

  tail = tail.substr(0, tail.find('#'));
  if (std::ranges::any_of(tail, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return invalid("white space or control character in the path");
  }
  parsed.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return parsed;
}

}  // namespace quillbay
