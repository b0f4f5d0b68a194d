#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillbay {

// An absolute https or wss address, split for connecting.
struct ParsedUrl {
  std::string scheme;  // lower case: "https" or "wss"
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // decimal; 443 when the address names none
  std::string target;  // path and query, "/" when empty; the fragment dropped
  bool default_port = true;

  // The Host header value: the host (bracketed when IPv6), with the port
  // when the address named a non-default one.
  std::string host_header() const;
};

// Fails with a description of what is wrong with the address.
Result<ParsedUrl> parse_url(std::string_view url);

// `path` (which starts with "/") on the API base address `base_url`, whose
// trailing slashes are dropped first.
std::string api_address(std::string_view base_url, std::string_view path);

}  // namespace quillbay
