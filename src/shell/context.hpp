#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/assets.hpp"
#include "shell/page_protocol.hpp"
#include "shell/permissions.hpp"

namespace quillbay {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when absent
  std::string build;        // empty when absent
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// An http(s) address such as "http://localhost:1420/".
struct HttpUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};
Result<HttpUrl> parse_http_url(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // a path of the embedded page files
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct SecurityConfig {
  ContentSecurityPolicy policy;
};

struct BuildSettings {
  HttpUrl dev_url;                      // the development server
  std::filesystem::path frontend_dist;  // the built page, relative to the configuration
};

struct BundleIcons {
  std::vector<std::string> files;  // for packaging; the program never opens them
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildSettings build;
  BundleIcons bundle;
  std::map<std::string, nlohmann::json> facilities;  // per-facility configuration
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA pixels, rows from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// The configuration compiled into the program, handed to the shell at
// start-up; the shell owns it from then on and nothing changes it.
struct GeneratedContext {
  Configuration config;
  PackageInfo package_info;
  std::optional<WindowIcon> app_icon;
  WindowIcon default_window_icon;
  std::shared_ptr<const AccessAuthority> authority;
  std::unique_ptr<EmbeddedAssetTable> assets;
  std::vector<std::string> global_scripts;  // none: the page has no global object of the shell's
};

// Builds the record from constants, in a fixed order. It has no error
// result: a step that cannot fail with these constants, failing, throws
// (the context-creation thread then ends abnormally).
GeneratedContext generate_shell_context(const EmbeddedAssetTable& assets);

// The body of the context-creation thread.
GeneratedContext create_shell_context(const EmbeddedAssetTable& assets);

// The 16 × 16 default window icon.
WindowIcon default_window_icon();

}  // namespace quillbay
