/*
 * Drives the command router the way a page would. A fixture builds the router from the generated
 * shell context with one shell facility, dialog.open, and a callback that records application
 * commands. It then sends page messages as a given window and origin and collects the answer. The
 * tests pin the ACL decisions, the argument errors and the event subscriptions, plus the helpers
 * that parse page messages, classify origins and build event-delivery scripts.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/support/fixture_page.hpp"
#include "support/fake_shell.hpp"

namespace quillbay::testing {
namespace {

using nlohmann::json;

// Routes invocations of one page and records what reached the application
// and what each invocation answered.
class RouterTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and the router comes last, so the context, shell
  // and vectors its callbacks use already exist when it is built.
  RouterTest()
      : context(generate_shell_context(fixture_page_table())),
        router(
            context.authority, [this](Invocation invocation) { application.push_back(invocation.command); }, shell) {
    // The facility's one command records its arguments and answers the JSON text null, which tests
    // then see as the string "null".
    router.add_facility(Facility{"dialog", {{"open", [this](const json& arguments, CommandAnswer answer) {
                                               dialogs.push_back(arguments);
                                               answer(std::string("null"));
                                             }}}});
  }

  // Defaults to the local page in window main, the only window in which the tests see shell
  // commands allowed.
  Result<std::string> invoke(const std::string& command, json arguments = json::object(),
                             PageOrigin origin = PageOrigin::local, const std::string& window = "main") {
    // Starts as a failure so that a route that never calls back reads as not answered. The
    // callback writes through a reference, so only an answer given before route returns is seen.
    Result<std::string> answer = failure("not answered");
    router.route(PageMessage{command, std::move(arguments)}, Caller{window, window, origin},
                 [&](Result<std::string> result) { answer = std::move(result); });
    return answer;
  }

  GeneratedContext context;
  std::shared_ptr<testing::FakeShellHandle> shell = std::make_shared<testing::FakeShellHandle>();
  std::vector<std::string> application;
  std::vector<json> dialogs;
  CommandRouter router;
};

TEST_F(RouterTest, ApplicationCommandsRunUncheckedOnlyForTheLocalPage) {
  invoke("get_signaling_state");
  invoke("get_signaling_state", json::object(), PageOrigin::local, "another");
  EXPECT_EQ(application, (std::vector<std::string>{"get_signaling_state", "get_signaling_state"}));

  // A remote page is refused both application and shell commands before either callback runs, so
  // both records stay unchanged.
  EXPECT_EQ(invoke("get_signaling_state", json::object(), PageOrigin::remote).error(),
            "Command get_signaling_state not allowed by ACL");
  EXPECT_EQ(invoke("dialog.open", json::object(), PageOrigin::remote).error(),
            "Command dialog.open not allowed by ACL");
  EXPECT_EQ(application.size(), 2u);
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(RouterTest, ShellCommandsAreCheckedThenRun) {
  EXPECT_EQ(invoke("dialog.open", {{"directory", true}}), "null");
  EXPECT_EQ(dialogs, std::vector<json>{json({{"directory", true}})});
  EXPECT_EQ(invoke("dialog.save").error(), "Command dialog.save not allowed by ACL");
  EXPECT_EQ(invoke("event.emit", {{"event", "x"}}).error(), "Command event.emit not allowed by ACL");
  // The same command from another local window is refused, so permission depends on the window as
  // well as the command.
  EXPECT_EQ(invoke("dialog.open", json::object(), PageOrigin::local, "other").error(),
            "Command dialog.open not allowed by ACL");
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(application.empty());
}

TEST_F(RouterTest, SubscriptionsDeliverToTheirHandlersUntilEndedOrCleared) {
  // Each event.listen answers with a subscription id as text; one handler can listen to two
  // events, and two handlers can listen to one.
  auto first = invoke("event.listen", {{"event", "online-peers-updated"}, {"handler", 4}});
  auto second = invoke("event.listen", {{"event", "online-peers-updated"}, {"handler", 9}});
  auto other = invoke("event.listen", {{"event", "signaling-state-changed"}, {"handler", 4}});
  ASSERT_TRUE(first && second && other);
  EXPECT_NE(*first, *second);
  // Handlers are listed in the order they subscribed.
  EXPECT_EQ(router.listeners().handlers("online-peers-updated"), (std::vector<std::uint64_t>{4, 9}));
  EXPECT_TRUE(router.listeners().handlers("file-transfer-progress").empty());

  // The id from the first answer, parsed back to a number, ends that subscription only.
  EXPECT_EQ(invoke("event.unlisten", {{"event", "online-peers-updated"}, {"eventId", std::stoull(*first)}}), "null");
  EXPECT_EQ(router.listeners().handlers("online-peers-updated"), std::vector<std::uint64_t>{9});
  // Ending an unknown subscription changes nothing.
  EXPECT_EQ(invoke("event.unlisten", {{"event", "online-peers-updated"}, {"eventId", 12345}}), "null");
  EXPECT_EQ(router.listeners().handlers("online-peers-updated"), std::vector<std::uint64_t>{9});

  // clear drops the subscriptions of every event at once.
  router.listeners().clear();
  EXPECT_TRUE(router.listeners().handlers("online-peers-updated").empty());
  EXPECT_TRUE(router.listeners().handlers("signaling-state-changed").empty());
}

TEST_F(RouterTest, MalformedArgumentsOfShellCommandsAreRefused) {
  EXPECT_EQ(invoke("event.listen", {{"handler", 1}}).error(),
            "invalid args `event` for command `event.listen`: command event.listen missing required key event");
  EXPECT_EQ(invoke("event.listen", {{"event", "x"}, {"handler", -1}}).error(),
            "invalid args `handler` for command `event.listen`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invoke("event.unlisten", {{"event", "x"}, {"eventId", "1"}}).error(),
            "invalid args `eventId` for command `event.unlisten`: invalid type: string \"1\", expected u64");
  EXPECT_EQ(invoke("dialog.message").error(), "Command dialog.message not allowed by ACL");
}

TEST(PageMessage, IsTheCommandWithItsArguments) {
  // A page message is a JSON object with a string command; when arguments are omitted, they read
  // as an empty object.
  auto message = read_page_message(R"({"command":"connect_to_peer","arguments":{"deviceId":"d"}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->command, "connect_to_peer");
  EXPECT_EQ(message->arguments, json({{"deviceId", "d"}}));
  EXPECT_EQ(read_page_message(R"({"command":"get_signaling_state"})")->arguments, json::object());
  // Empty text, non-objects, a missing command and a non-string command all yield nothing.
  for (const char* bad : {"", "null", "[]", R"({"arguments":{}})", R"({"command":5})"}) {
    EXPECT_FALSE(read_page_message(bad)) << bad;
  }
}

TEST(PageOrigin, OnlyTheShellsOwnOriginIsLocal) {
  // Only scheme quillbay with host localhost and no port is local, whatever path, query or
  // fragment follows; a longer host, a port, another scheme or an empty URI is remote.
  for (const char* uri : {"quillbay://localhost", "quillbay://localhost/", "quillbay://localhost/index.html?x#y"}) {
    EXPECT_EQ(origin_of(uri), PageOrigin::local) << uri;
  }
  for (const char* uri : {"quillbay://localhost.evil/", "quillbay://localhost:8080/", "quillbay://other/",
                          "http://localhost/", "file:///index.html", "about:blank", ""}) {
    EXPECT_EQ(origin_of(uri), PageOrigin::remote) << uri;
  }
}

TEST(EventDelivery, PayloadsAreSafeInsideAScript) {
  // Separators, an accented letter and an emoji exercise the escaping of non-ASCII text.
  nlohmann::ordered_json payload = {{"name", "line\u2028para\u2029 caf\u00e9 \U0001F600 </script> \"q\""}};
  auto text = script_safe_json(payload);
  ASSERT_TRUE(text);
  // Every output byte is ASCII, yet the text parses back to the same value.
  for (const unsigned char c : *text) EXPECT_LT(c, 0x80) << *text;
  EXPECT_NE(text->find("\\u2028"), std::string::npos);
  EXPECT_EQ(json::parse(*text), json(payload));
  // The script passes the given number and the escaped payload to the page's dispatch function.
  EXPECT_EQ(event_delivery_script(7, *text), "window.__QUILLBAY_IPC__.dispatch(7, " + *text + ");");

  // Invalid UTF-8 inside a string makes the conversion fail rather than produce text.
  EXPECT_FALSE(script_safe_json(nlohmann::ordered_json("\xff\xfe")));
}

}  // namespace
}  // namespace quillbay::testing
