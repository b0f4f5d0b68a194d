#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/assets.hpp"

namespace quillbay {

// The page's origin: a secure scheme of the shell's own.
inline constexpr std::string_view page_scheme = "quillbay";
inline constexpr std::string_view page_origin_text = "quillbay://localhost";

// Directive name → its sources, space-separated.
using ContentSecurityPolicy = std::map<std::string, std::string, std::less<>>;

// The "Content-Security-Policy" value: every directive in name order,
// "name sources" joined by "; ". With script hashes, "script-src" gets
// "'self'" and then the hashes.
std::string policy_header(const ContentSecurityPolicy& policy, const std::vector<std::string>& script_hashes);

struct PageResponse {
  Bytes body;
  std::string content_type;
  // Only for HTML documents.
  std::optional<std::string> content_security_policy;
};

// The answer to a request of the page's origin. `path` is the request's URL
// path, still percent-encoded. A path that names no file gets the page
// document; only when "index.html" itself cannot be produced is the answer
// an error.
Result<PageResponse> answer_page_request(const EmbeddedAssetTable& assets, const ContentSecurityPolicy& policy,
                                         std::string_view path);

// The content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace quillbay
