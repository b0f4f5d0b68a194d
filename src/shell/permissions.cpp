/*
 * Decides which page commands may run. GlobPattern checks a pattern when it is parsed, then
 * matches labels with "*", "?", sets and backslash escapes. AccessAuthority reads its resolved
 * capability under a mutex and keeps the grants for a command whose context and label patterns fit
 * the caller; a deny grant outweighs every allow grant. permission_manifests builds allow- and
 * deny- permissions and default sets for the event and dialog facilities, plus a core set.
 * main_window_capability grants three commands to the local origin in views whose webview label
 * matches the main window label.
 */
#include "shell/permissions.hpp"

#include <array>
#include <span>
#include <utility>

namespace quillbay {

namespace {

// Matches `c` against the set that starts after "[" at `p` (members,
// ranges "a-z", a leading "!" for the complement, a leading "]" as a
// member); `p` ends after the closing "]".
bool match_set(std::string_view pattern, std::size_t& p, char c) {
  const bool negated = p < pattern.size() && pattern[p] == '!';
  if (negated) ++p;
  bool found = false;
  // `first` makes a "]" right after "[" or "[!" a member rather than the end of the set.
  for (bool first = true; p < pattern.size() && (first || pattern[p] != ']'); first = false) {
    const char low = pattern[p];
    char high = low;
    // A "-" before "]" is a member: "[a-]" holds 'a' and '-'.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      high = pattern[p + 2];
      p += 2;
    }
    ++p;
    // Ranges compare char values.
    if (c >= low && c <= high) found = true;
  }
  // Steps past the closing "]".
  ++p;
  return found != negated;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  // Where to resume after the last "*": the pattern after it, and the text.
  std::size_t star_p = std::string_view::npos;
  std::size_t star_t = 0;
  // On a mismatch the match resumes one text character later, just after the last "*", so only the
  // latest star is ever retried.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      std::size_t next = p;
      bool ok = false;
      if (pattern[p] == '?') {
        ok = true;
        next = p + 1;
      } else if (pattern[p] == '[') {
        next = p + 1;
        ok = match_set(pattern, next, text[t]);
      } else if (pattern[p] == '\\') {
        // parse refuses a trailing backslash, so pattern[p + 1] exists, and the escaped character
        // is compared literally.
        ok = pattern[p + 1] == text[t];
        next = p + 2;
      } else {
        ok = pattern[p] == text[t];
        next = p + 1;
      }
      if (ok) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    // "a*c" against "abc": 'a' matches, "*" records star_p 2 and star_t 1, and 'c' fails against
    // 'b'. The match resumes with p 2 and t 2, 'c' matches, and the result is true.
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end of the pattern match the empty rest of the text.
  return p == pattern.size();
}

bool grant_applies(const CommandGrant& grant, const Caller& caller) {
  // The origin must equal the grant's context; after that one matching webview or window pattern
  // is enough, and a grant with no patterns never applies.
  if (grant.context != caller.origin) return false;
  for (const auto& pattern : grant.webview_patterns) {
    if (pattern.matches(caller.webview_label)) return true;
  }
  for (const auto& pattern : grant.window_patterns) {
    if (pattern.matches(caller.window_label)) return true;
  }
  return false;
}

std::vector<CommandGrant> applying(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
                                   std::string_view command, const Caller& caller) {
  std::vector<CommandGrant> out;
  const auto found = table.find(command);
  if (found == table.end()) return out;
  for (const auto& grant : found->second) {
    if (grant_applies(grant, caller)) out.push_back(grant);
  }
  return out;
}

struct FacilityData {
  std::string_view name;
  std::span<const std::string_view> commands;  // each gets an allow and a deny permission
  std::span<const std::string_view> defaults;  // the default set, as allowed commands
  // Permissions that name a second command besides their own.
  std::span<const std::pair<std::string_view, std::string_view>> also;
};

constexpr std::array<std::string_view, 4> event_commands{"listen", "unlisten", "emit", "emit_to"};
constexpr std::array<std::string_view, 5> dialog_commands{"message", "save", "open", "ask", "confirm"};
constexpr std::array<std::string_view, 3> dialog_defaults{"message", "save", "open"};
// Asking and confirming are message boxes too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> dialog_also{{
    {"ask", "message"},
    {"confirm", "message"},
}};

// The event default set holds all four event commands, while the dialog default set leaves out ask
// and confirm.
constexpr std::array<FacilityData, 2> facilities{{
    {"event", event_commands, event_commands, {}},
    {"dialog", dialog_commands, dialog_defaults, dialog_also},
}};

// The facilities whose default sets make up the core set.
constexpr std::array<std::string_view, 1> built_in_facilities{"event"};

std::string full_name(std::string_view facility, std::string_view command) {
  return std::string(facility) + "." + std::string(command);
}

}  // namespace

Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // An escape consumes the next character, so "\[" opens no set.
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) return failure("Pattern `" + std::string(pattern) + "` ends with an escape.");
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!') ++j;
      // Uses the same rule as match_set, so a set that parses here is closed when it is matched.
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return failure("Pattern `" + std::string(pattern) + "` has an unclosed `[`.");
      i = j;
    }
  }
  // Only a trailing escape and an unclosed "[" are refused; every other text is a pattern.
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(text_, text); }

bool is_shell_command(std::string_view command) { return command.find('.') != std::string_view::npos; }

PermissionManifests permission_manifests() {
  PermissionManifests manifests;
  PermissionSet core{"default", "", {}};
  for (const auto& facility : facilities) {
    PermissionManifest manifest;
    manifest.default_set.identifier = "default";
    for (const auto command : facility.commands) {
      // The allow-ask permission allows dialog.ask and dialog.message, and deny-ask denies both.
      Permission allow{{full_name(facility.name, command)}, {}};
      Permission deny{{}, {full_name(facility.name, command)}};
      for (const auto& [owner, other] : facility.also) {
        if (owner != command) continue;
        allow.allow.push_back(full_name(facility.name, other));
        deny.deny.push_back(full_name(facility.name, other));
      }
      manifest.permissions.emplace("allow-" + std::string(command), std::move(allow));
      manifest.permissions.emplace("deny-" + std::string(command), std::move(deny));
    }
    for (const auto command : facility.defaults)
      manifest.default_set.permissions.push_back("allow-" + std::string(command));
    manifests.emplace(std::string(facility.name), std::move(manifest));
  }
  // The core default set is just "event:default", and core has no permissions of its own.
  for (const auto facility : built_in_facilities) core.permissions.push_back(std::string(facility) + ":default");
  manifests.emplace("core", PermissionManifest{std::move(core), {}});
  return manifests;
}

Result<ResolvedCapability> main_window_capability() {
  auto window = GlobPattern::parse(main_window_label);
  if (!window) return failure(window.error());
  ResolvedCapability capability;
  // The grants use the local context and only webview patterns, so a call from a remote origin
  // never fits them.
  for (const auto command : {"dialog.open", "event.listen", "event.unlisten"}) {
    capability.allowed[command].push_back(CommandGrant{PageOrigin::local, {*window}, {}, std::nullopt});
  }
  return capability;
}

AccessAuthority::AccessAuthority(PermissionManifests manifests, ResolvedCapability capability)
    : manifests_(std::move(manifests)), capability_(std::move(capability)) {}

bool AccessAuthority::checks(std::string_view command, PageOrigin origin) const {
  // Dotted commands and every remote call are always checked; local application commands are
  // checked only when application_permissions is set.
  if (is_shell_command(command) || origin == PageOrigin::remote) return true;
  std::lock_guard lock(mutex_);
  return capability_.application_permissions;
}

std::optional<std::vector<CommandGrant>> AccessAuthority::resolve(std::string_view command,
                                                                  const Caller& caller) const {
  std::lock_guard lock(mutex_);
  // One applying deny grant refuses the command, whatever allow grants exist.
  if (!applying(capability_.denied, command, caller).empty()) return std::nullopt;
  auto grants = applying(capability_.allowed, command, caller);
  if (grants.empty()) return std::nullopt;
  return grants;
}

std::string command_not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace quillbay
