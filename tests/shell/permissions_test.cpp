/*
 * Checks the shell's access authority from the outside. A context generated from the fixture page
 * table supplies one shared AccessAuthority, and `check` turns an invocation into the text the
 * page would see, which is empty when the command may run. The tests cover which commands the
 * local main window is granted and that a deny entry overrides an allow for the same command. They
 * also cover the shape of the dialog, event and core permission manifests, and the glob patterns
 * that match labels.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/permissions.hpp"
#include "shell/support/fixture_page.hpp"

namespace quillbay::testing {
namespace {

// The function-local static is generated on the first call only, so every test shares one context,
// and the returned reference points into that static context for the rest of the program.
const AccessAuthority& authority() {
  static const GeneratedContext context = generate_shell_context(fixture_page_table());
  return *context.authority;
}

// The outcome of one invocation as the page sees it: empty when it may run.
std::string check(std::string_view command, std::string_view window, PageOrigin origin) {
  // The window string fills both of the first two Caller fields, so each case's window label is
  // used for both.
  const Caller caller{std::string(window), std::string(window), origin};
  // A command the authority does not check for this origin passes with no resolution at all;
  // application commands from the local page, even no_such_command, rely on this.
  if (!authority().checks(command, origin)) return "";
  // A checked command then depends on the caller's grants, and a refusal becomes the ACL text, for
  // example "Command dialog.save not allowed by ACL".
  return authority().resolve(command, caller) ? "" : command_not_allowed_message(command);
}

// Only dialog.open, event.listen and event.unlisten pass for the local "main" window. Other labels
// such as "settings" or "main-2", any remote origin and every other dialog or event command are
// refused.
TEST(AccessCheck, GrantsExactlyTheDialogAndEventSubscriptionToTheLocalMainWindow) {
  struct Case {
    const char* command;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  const auto local = PageOrigin::local;
  const auto remote = PageOrigin::remote;
  const Case cases[] = {
      {"dialog.open", "main", local, true},
      {"event.listen", "main", local, true},
      {"event.unlisten", "main", local, true},
      {"dialog.message", "main", local, false},
      {"dialog.save", "main", local, false},
      {"dialog.ask", "main", local, false},
      {"dialog.confirm", "main", local, false},
      {"event.emit", "main", local, false},
      {"event.emit_to", "main", local, false},
      {"window.close", "main", local, false},  // no such facility of ours
      {"dialog.open", "settings", local, false},
      {"event.listen", "main-2", local, false},
      {"dialog.open", "main", remote, false},
      {"event.listen", "main", remote, false},
      // Application commands: unchecked for the local page, refused to any other.
      {"get_signaling_state", "main", local, true},
      {"connect_to_peer", "settings", local, true},
      {"no_such_command", "main", local, true},
      {"get_signaling_state", "main", remote, false},
      {"remove_managed_devices", "main", remote, false},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT, so the trace names the command, window and origin of whichever
    // case fails.
    SCOPED_TRACE(std::string(c.command) + " in " + c.window + (c.origin == local ? " (local)" : " (remote)"));
    EXPECT_EQ(check(c.command, c.window, c.origin),
              c.allowed ? "" : "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

// Builds a separate authority from the main window capability with dialog.open added to its denied
// list, then expects dialog.open to fail while event.listen, which has no deny, still resolves.
TEST(AccessCheck, ADenyWinsOverAGrant) {
  auto capability = main_window_capability();
  ASSERT_TRUE(capability);
  // at() requires that the capability already grants dialog.open; its first allowed entry is
  // copied, so the allow and the deny name the same thing.
  capability->denied["dialog.open"].push_back(capability->allowed.at("dialog.open").front());
  const AccessAuthority denying(permission_manifests(), std::move(*capability));
  EXPECT_FALSE(denying.resolve("dialog.open", Caller{"main", "main", PageOrigin::local}));
  EXPECT_TRUE(denying.resolve("event.listen", Caller{"main", "main", PageOrigin::local}));
}

// Each dialog and event command must have exactly an allow-<name> and a deny-<name> permission,
// each pointing only one way.
TEST(PermissionManifests, EachCommandHasOneAllowAndOneDenyPermission) {
  const PermissionManifests manifests = permission_manifests();
  ASSERT_EQ(manifests.size(), 3u);
  const std::map<std::string, std::set<std::string>> commands{
      {"dialog", {"message", "save", "open", "ask", "confirm"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
  };
  for (const auto& [facility, names] : commands) {
    SCOPED_TRACE(facility);
    const PermissionManifest& manifest = manifests.at(facility);
    // Twice the name count, 10 for dialog and 8 for event, so no permission exists beyond the
    // allow/deny pairs.
    EXPECT_EQ(manifest.permissions.size(), 2 * names.size());
    for (const auto& name : names) {
      const std::string command = facility + "." + name;
      const Permission& allow = manifest.permissions.at("allow-" + name);
      const Permission& deny = manifest.permissions.at("deny-" + name);
      // Only the first entry is compared, because allow-ask also lists dialog.message, which is
      // checked below.
      EXPECT_EQ(allow.allow.front(), command);
      EXPECT_TRUE(allow.deny.empty());
      EXPECT_EQ(deny.deny.front(), command);
      EXPECT_TRUE(deny.allow.empty());
    }
  }
  EXPECT_EQ(manifests.at("dialog").permissions.at("allow-ask").allow,
            (std::vector<std::string>{"dialog.ask", "dialog.message"}));
  // The dialog default set grants message, save and open but not ask or confirm; core has no
  // permissions of its own and only pulls in event's default set by reference.
  EXPECT_EQ(manifests.at("dialog").default_set.permissions,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(manifests.at("event").default_set.permissions.size(), 4u);
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  EXPECT_EQ(manifests.at("core").default_set.permissions, std::vector<std::string>{"event:default"});
}

// Matching is case-sensitive and covers the whole text. * matches any run including an empty one,
// ? exactly one character, and [..] a class with ranges and ! negation. A backslash escapes the
// next character, and a ] placed first in a class is literal.
TEST(GlobPattern, MatchesLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "Main", false},   {"main", "", false},
      {"ma*", "main", true},  {"*", "", true},          {"*n", "main", true},      {"m*i*n", "main", true},
      {"m?in", "main", true}, {"m?in", "min", false},   {"[lm]ain", "main", true}, {"[!m]ain", "main", false},
      {"w[0-9]", "w7", true}, {"w[0-9]", "wx", false},  {"\\*", "*", true},        {"\\*", "x", false},
      {"[]]", "]", true},     {"*a*b", "xaxxb", true},  {"*a*b", "xaxxbc", false},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " against " << c.text;
  }
  // Parsing refuses an unclosed class, a trailing backslash and a negated class with no closing
  // bracket.
  for (const char* bad : {"[main", "main\\", "[!"}) EXPECT_FALSE(GlobPattern::parse(bad)) << bad;
}

}  // namespace
}  // namespace quillbay::testing
