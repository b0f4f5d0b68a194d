/*
 * Serves the page's own origin from the embedded asset table. answer_page_request percent-decodes
 * the request path, tries a fixed list of names normalized by asset_key, and returns the first
 * asset found with a content type chosen by extension. HTML documents also get a
 * Content-Security-Policy value, built by policy_header from the configured policy plus the
 * document's script hashes.
 */
#include "shell/page_protocol.hpp"

#include <array>
#include <utility>

#include "text/encoding.hpp"

namespace quillbay {

namespace {

// "%XX" becomes its byte; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size makes sure both digits exist. A decoded "%2F" becomes "/", which asset_key then
    // treats as a separator.
    if (text[i] == '%' && i + 2 < text.size() && text::hex_digit_value(text[i + 1]) >= 0 &&
        text::hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 × 16 + 1 = 65.
      out.push_back(static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 + text::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "/" followed by the name's components joined by "/"; both slashes
// separate components, and empty and "." components are dropped.
std::string asset_key(std::string_view name) {
  std::string key;
  std::size_t start = 0;
  // The `<=` handles the part after the last separator too: "a//./b\\c" yields the parts "a", "",
  // ".", "b" and "c", and the key "/a/b/c".
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  // A name with no kept parts, such as "" or "./", gives "/".
  return key.empty() ? std::string("/") : key;
}

}  // namespace

std::string policy_header(const ContentSecurityPolicy& policy, const std::vector<std::string>& script_hashes) {
  ContentSecurityPolicy extended = policy;
  if (!script_hashes.empty()) {
    // "script-src" is added as 'self' only when absent or empty; an existing value keeps its
    // sources, and the hashes are appended. {"default-src": "'self'"} with hash h gives
    // "default-src 'self'; script-src 'self' h".
    auto [entry, added] = extended.try_emplace("script-src", "'self'");
    if (!added && entry->second.empty()) entry->second = "'self'";
    for (const auto& hash : script_hashes) entry->second += " " + hash;
  }
  std::string header;
  for (const auto& [directive, sources] : extended) {
    if (!header.empty()) header += "; ";
    header += directive;
    // A directive with no sources is written as its bare name.
    if (!sources.empty()) header += " " + sources;
  }
  return header;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = key.find_last_of('/');
  const auto dot = key.find_last_of('.');
  // The dot must come after the last slash, so "/v1.2/file" has no extension and gets
  // "application/octet-stream". The match is case-sensitive, so ".HTML" gets it too.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = key.substr(dot);
    for (const auto& [suffix, type] : types) {
      if (suffix == extension) return type;
    }
  }
  return "application/octet-stream";
}

Result<PageResponse> answer_page_request(const EmbeddedAssetTable& assets, const ContentSecurityPolicy& policy,
                                         std::string_view path) {
  // One trailing slash is removed before decoding, so "/" becomes empty and then "index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.empty()) {
    name = "index.html";
  } else if (name.starts_with('/')) {
    name.erase(0, 1);
  }

  // "/about" tries "about", "about.html", "about/index.html" and finally "index.html", so any path
  // that names no asset gets the page document.
  const std::array<std::string, 4> attempts{name, name + ".html", name + "/index.html", "index.html"};
  for (const auto& attempt : attempts) {
    const std::string key = asset_key(attempt);
    auto body = assets.get(key);
    if (!body) continue;
    PageResponse response{std::move(*body), std::string(content_type_for(key)), std::nullopt};
    // The policy header goes only to keys ending in ".html" or ".htm", the two extensions mapped
    // to text/html.
    if (response.content_type == "text/html") {
      response.content_security_policy = policy_header(policy, assets.script_hashes(key));
    }
    return response;
  }
  // Reached only when "/index.html" is missing as well.
  return failure("The page document index.html is missing from the embedded page files.");
}

}  // namespace quillbay
