/*
 * Builds the shell's fixed configuration: the main window, the content security policy, the
 * development server URL, bundle icons, package information and the access authority, all packed
 * into a GeneratedContext. Strict parsers for semantic versions and http/https URLs validate the
 * built-in strings, and expect turns any parse failure into an exception. The asset table is
 * copied into owned storage, but only its spans are copied, so the embedded data must outlive the
 * context.
 */
#include "shell/context.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace quillbay {

namespace {

// Shared by icon_pixels and default_window_icon; the array holds 4 bytes per pixel.
constexpr int icon_size = 16;

// The page's logo at 16 × 16, drawn by scripts/icons like the packaging icons.
constexpr std::array<std::uint8_t, icon_size* icon_size* 4> icon_pixels = {
#include "shell/window_icon.inc"
};

template <class T>
T expect(Result<T> result, std::string_view what) {
  // Converts an error result into std::runtime_error, prefixed with what, so a bad built-in string
  // fails at startup.
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error());
  return std::move(*result);
}

// A decimal without leading zeros that fits in 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  // Rejects "007" but accepts "0"; signs and spaces later fail in from_chars or the end check.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range value gives result_out_of_range, and trailing text leaves end short, so "12a"
  // and "99999999999999999999" both fail.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_identifiers(std::string_view text, bool numbers_without_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // Using <= makes a trailing dot produce an empty final part: for "a.", start becomes 2 equal to
  // size, the part is empty, and the call returns false.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const auto part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (const char c : part) {
      const bool digit = c >= '0' && c <= '9';
      const bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      numeric = numeric && digit;
    }
    // Only pre-release numeric parts are checked, so "rc.01" fails while build metadata "01"
    // passes.
    if (numeric && numbers_without_leading_zero && part.size() > 1 && part[0] == '0') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] { return failure("Invalid semantic version `" + std::string(text) + "`."); };
  SemanticVersion version;
  // Build metadata is split off first so it may contain '-': "1.2.3-rc.1+b-5" gives build "b-5",
  // then pre-release "rc.1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return invalid();
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return invalid();
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> numbers{&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();
    auto number = read_number(text.substr(0, dot));
    if (!number) return invalid();
    *numbers[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

Result<HttpUrl> parse_http_url(std::string_view text) {
  const auto invalid = [&] { return failure("Invalid URL `" + std::string(text) + "`."); };
  HttpUrl url;
  // Only the first "://" marks the scheme end, and the scheme must be exactly lowercase http or
  // https.
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid();
  url.scheme = std::string(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") return invalid();
  auto rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  auto authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  url.port = url.scheme == "http" ? 80 : 443;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = read_number(authority.substr(colon + 1));
    // Port 0, values above 65535, and an empty port after the colon are rejected.
    if (!port || *port == 0 || *port > 65535) return invalid();
    url.port = static_cast<std::uint16_t>(*port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return invalid();
  url.host = std::string(authority);
  return url;
}

WindowIcon default_window_icon() { return WindowIcon{icon_size, icon_size, icon_pixels}; }

GeneratedContext generate_shell_context(const EmbeddedAssetTable& assets) {
  Configuration config;
  config.product_name = "Quillbay";
  config.version = "0.1.0";
  config.identifier = "com.quillbay";

  WindowConfig main;
  main.label = std::string(main_window_label);
  main.title = "Quillbay";
  main.page = "index.html";
  main.width = 1000;
  main.height = 820;
  main.min_width = 800;
  main.min_height = 600;
  config.windows.push_back(std::move(main));

  ContentSecurityPolicy& policy = config.security.policy;
  policy.emplace("base-uri", "'self'");
  // The page's commands travel over the shell's script-message channel,
  // which no HTTP origin serves.
  policy.emplace("connect-src", "ipc:");
  policy.emplace("default-src", "'self'");
  policy.emplace("frame-src", "'none'");
  policy.emplace("img-src", "'self' data:");
  policy.emplace("object-src", "'none'");
  policy.emplace("style-src", "'self'");

  // expect throws if this built-in address ever fails to parse.
  config.build.dev_url = expect(parse_http_url("http://localhost:1420/"), "development server address");
  config.build.frontend_dist = "../dist";

  config.bundle.files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  // Copies only the table's spans; the embedded data must outlive the returned context.
  auto owned_assets = std::make_unique<EmbeddedAssetTable>(assets);

  std::string package_name = config.product_name;
  // The lowercased product name, "quillbay", becomes the package name.
  for (char& c : package_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  PackageInfo package_info{config.product_name, expect(parse_semantic_version(config.version), "version"),
                           "A privacy-focused peer-to-peer file transfer application", std::move(package_name)};

  // main_window_capability failing throws through expect, so context creation never returns a
  // context without an authority.
  auto authority = std::make_shared<const AccessAuthority>(permission_manifests(),
                                                           expect(main_window_capability(), "main window capability"));

  return GeneratedContext{std::move(config),
                          std::move(package_info),
                          std::nullopt,
                          default_window_icon(),
                          std::move(authority),
                          std::move(owned_assets),
                          {}};
}

// Delegates unchanged to generate_shell_context.
GeneratedContext create_shell_context(const EmbeddedAssetTable& assets) { return generate_shell_context(assets); }

}  // namespace quillbay
