#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillbay {

// A glob over labels: "*" any run, "?" one character, "[…]" a set (with
// ranges and a leading "!" for its complement); outside a set "\" takes the
// next character literally.
class GlobPattern {
 public:
  // Fails on an unterminated set or a trailing "\".
  static Result<GlobPattern> parse(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whether the page was served from the application's own embedded files.
enum class PageOrigin { local, remote };

struct CommandGrant {
  PageOrigin context = PageOrigin::local;  // a local grant holds only for a local page
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope;  // a key of the command scopes
};

// A capability resolved when the program is built: which shell commands
// which windows may invoke.
struct ResolvedCapability {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;  // by command name
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  // When on, application commands go through the check too.
  bool application_permissions = false;
};

// One permission of a facility: it names one command to allow or to deny.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission, std::less<>> permissions;  // by identifier
};

// Facility name → its manifest.
using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// The label of the one window.
inline constexpr std::string_view main_window_label = "main";

// Shell commands are named "<facility>.<command>"; application commands
// have no ".".
bool is_shell_command(std::string_view command);

// The permission sets of the shell's facilities ("dialog", "event") and the
// core set, from constant data.
PermissionManifests permission_manifests();

// The page's one capability: dialog open, event listen and event unlisten,
// for a local page in the window labelled "main". Fails only if the window
// pattern does not parse.
Result<ResolvedCapability> main_window_capability();

// Who invokes a command.
struct Caller {
  std::string webview_label;
  std::string window_label;
  PageOrigin origin = PageOrigin::local;
};

// The shell's access check over the manifests and the capability.
class AccessAuthority {
 public:
  AccessAuthority(PermissionManifests manifests, ResolvedCapability capability);

  // Whether an invocation of `command` from `origin` is checked at all: shell
  // commands always, application commands only from a remote page or with
  // application permissions on.
  bool checks(std::string_view command, PageOrigin origin) const;

  // The grants that apply to this invocation, or nothing when the command
  // is refused. Holds the lock for this lookup only.
  std::optional<std::vector<CommandGrant>> resolve(std::string_view command, const Caller& caller) const;

  const PermissionManifests& manifests() const { return manifests_; }

 private:
  mutable std::mutex mutex_;
  PermissionManifests manifests_;
  ResolvedCapability capability_;
};

// "Command {} not allowed by ACL"
std::string command_not_allowed_message(std::string_view command);

}  // namespace quillbay
