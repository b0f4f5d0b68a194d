// The real window under Xvfb, driven through WebKitWebDriver: the product's
// shell in its test executable (quillbay-under-test), and the product itself
// where it must refuse or fail.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/webdriver.hpp"
#include "e2e/window_environment.hpp"

namespace quillbay::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() = default;
  explicit WindowTest(const WindowEnvironmentOptions& options) : environment(options) {}

  void SetUp() override { ASSERT_EQ(environment.error(), ""); }

  void open(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), "--automation");
    auto started = WebDriverSession::start(environment, QUILLBAY_UNDER_TEST, arguments);
    ASSERT_TRUE(started) << started.error();
    session = std::move(*started);
  }

  // What the page's invoke settles with: {"value": …} or {"error": …, "kind": typeof}.
  json invoke(const std::string& command, const json& arguments = json::object()) {
    auto settled = session->execute_async(R"js(
      const [command, args, done] = arguments;
      window.__QUILLBAY_IPC__.invoke(command, args).then(
        (value) => done({ value }),
        (error) => done({ error, kind: typeof error }));)js",
                                          json::array({command, arguments}));
    EXPECT_TRUE(settled) << settled.error();
    return settled ? *settled : json();
  }

  json run(const std::string& script, const json& arguments = json::array()) {
    auto value = session->execute(script, arguments);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json();
  }

  std::string tool(const std::vector<std::string>& argv) {
    auto ran = environment.run(argv);
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran ? ran->status : -1, 0) << (ran ? ran->errors : "");
    return ran ? ran->output : "";
  }

  // The X window of the main window.
  std::string window_id() {
    std::string id = tool({"xdotool", "search", "--onlyvisible", "--name", "^Quillbay$"});
    EXPECT_EQ(std::count(id.begin(), id.end(), '\n'), 1) << id;
    return id.substr(0, id.find('\n'));
  }

  WindowEnvironment environment;
  std::unique_ptr<WebDriverSession> session;
};

TEST_F(WindowTest, TheMainWindowOpensAtItsSizeWithItsTitleIconAndMinimum) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(*session->command("GET", "/window/rect"), json({{"x", 0}, {"y", 0}, {"width", 1000}, {"height", 820}}));
  const std::string id = window_id();
  const std::string hints = tool({"xprop", "-id", id, "WM_NORMAL_HINTS", "WM_NAME", "_NET_WM_ICON"});
  EXPECT_NE(hints.find("program specified minimum size: 800 by 600"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Quillbay\""), std::string::npos) << hints;
  EXPECT_NE(hints.find("Icon (16 x 16)"), std::string::npos) << hints;

  // The shell keeps the window at its minimum and lets it grow.
  auto small = session->command("POST", "/window/rect", {{"width", 500}, {"height", 400}});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ((*small)["width"], 800);
  EXPECT_EQ((*small)["height"], 600);
  auto large = session->command("POST", "/window/rect", {{"width", 1200}, {"height", 1000}});
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ((*large)["width"], 1200);
  EXPECT_EQ((*large)["height"], 1000);
}

TEST_F(WindowTest, ThePolicyAllowsOwnFilesAndDataImagesAndRefusesInlineCodeFetchesAndFrames) {
  ASSERT_NO_FATAL_FAILURE(open({"--fixture-page"}));
  const json page = run(R"js(
    const color = (id) => getComputedStyle(document.getElementById(id)).color;
    const image = document.getElementById("data-image");
    return {
      script: document.documentElement.dataset.script ?? null,
      sheet: color("sheet"),
      styleElement: color("inline-style"),
      styleAttribute: color("inline-attribute"),
      inlineScript: window.inlineScriptRan ?? null,
      image: image.complete && image.naturalWidth,
    };)js");
  const std::string blue = "rgb(0, 0, 255)";  // the sheet's colour; inline rules would make it red
  EXPECT_EQ(page, json({{"script", "ran"},
                        {"sheet", blue},
                        {"styleElement", blue},
                        {"styleAttribute", blue},
                        {"inlineScript", nullptr},
                        {"image", 2}}));

  auto refused = session->execute_async(R"js(
    const done = arguments[0];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push([e.effectiveDirective, e.blockedURI]));
    const frame = document.createElement("iframe");
    frame.src = "/frame.html";
    document.body.append(frame);
    Promise.allSettled([fetch("/index.html"), fetch("http://127.0.0.1:9/")]).then((fetches) =>
      setTimeout(() => done({
        fetches: fetches.map((f) => f.status),
        framed: frame.contentDocument?.body?.textContent ?? "",
        violations: violations.sort(),
      }), 300));)js");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused,
            json({{"fetches", {"rejected", "rejected"}},
                  {"framed", ""},
                  {"violations", json::array({json::array({"connect-src", "http://127.0.0.1:9/"}),
                                              json::array({"connect-src", "quillbay://localhost/index.html"}),
                                              json::array({"frame-src", "quillbay://localhost/frame.html"})})}}));
}

TEST_F(WindowTest, CommandsRoundTripAndShellCommandsAreChecked) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(invoke("get_signaling_state"), json({{"value", "disconnected"}}));
  for (const char* command : {"dialog.message", "dialog.save", "dialog.ask", "dialog.confirm", "event.emit"}) {
    EXPECT_EQ(invoke(command, {{"event", "x"}}),
              json({{"error", "Command " + std::string(command) + " not allowed by ACL"}, {"kind", "string"}}));
  }
  EXPECT_EQ(invoke("no_such_command"), json({{"error", "Command no_such_command not found"}, {"kind", "string"}}));
  EXPECT_EQ(invoke("set_receive_directory", {{"path", ""}}),
            json({{"error", "A receive directory is required."}, {"kind", "string"}}));

  // The entry object cannot be replaced or changed by the page.
  EXPECT_EQ(run(R"js(
    const entry = window.__QUILLBAY_IPC__;
    const property = Object.getOwnPropertyDescriptor(window, "__QUILLBAY_IPC__");
    window.__QUILLBAY_IPC__ = null;
    try { entry.invoke = null; } catch (e) {}
    return [window.__QUILLBAY_IPC__ === entry, Object.isFrozen(entry), typeof entry.invoke,
            property.writable, property.configurable, Object.keys(window).includes("__QUILLBAY_IPC__")];)js"),
            json({true, true, "function", false, false, false}));
}

// Subscribes `handler` ("first" or "sentinel") to an event in the page; the
// page counts what each handler receives in window.got.
constexpr const char* subscribe = R"js(
  const [event, name, done] = arguments;
  const ipc = window.__QUILLBAY_IPC__;
  window.got ??= { first: [], sentinel: [] };
  const handler = ipc.register((payload) => window.got[name].push(payload));
  ipc.invoke("event.listen", { event, handler }).then((eventId) => done({ eventId, handler }), (e) => done({ e }));)js";

TEST_F(WindowTest, EventsReachTheirListenersUntilUnlistenedAndNotAfterAReload) {
  ASSERT_NO_FATAL_FAILURE(open({"--fixture-page"}));  // its script subscribes to nothing, so handler ids are the test's
  auto first = session->execute_async(subscribe, json::array({"test-event", "first"}));
  auto sentinel = session->execute_async(subscribe, json::array({"sentinel", "sentinel"}));
  ASSERT_TRUE(first && sentinel);
  ASSERT_TRUE((*first).contains("eventId")) << *first;

  // Each emit comes from another thread; events keep their order, so once
  // the sentinel is in, any delivery before it is in too.
  const json payload = {{"text", "line\u2028para\u2029 caf\u00e9 \U0001F600 </script>"}, {"n", 1}};
  const auto emit_then_sentinel = [&](int count) {
    EXPECT_EQ(invoke("test_emit", {{"events",
                                    {{{"event", "test-event"}, {"payload", payload}},
                                     {{"event", "nobody-listens"}, {"payload", 0}},
                                     {{"event", "sentinel"}, {"payload", count}}}}}),
              json({{"value", nullptr}}));
    auto arrived = session->wait_for("return window.got.sentinel.length === " + std::to_string(count));
    EXPECT_TRUE(arrived) << arrived.error();
  };
  emit_then_sentinel(1);
  EXPECT_EQ(run("return window.got.first;"), json::array({payload}));

  EXPECT_EQ(invoke("event.unlisten", {{"event", "test-event"}, {"eventId", (*first)["eventId"]}}),
            json({{"value", nullptr}}));
  emit_then_sentinel(2);
  EXPECT_EQ(run("return window.got.first.length;"), 1);

  // A new document: the old subscriptions are gone, even though its handler
  // ids are the same as before.
  ASSERT_EQ(invoke("event.listen", {{"event", "test-event"}, {"handler", (*first)["handler"]}}).count("value"), 1u);
  ASSERT_TRUE(session->command("POST", "/refresh"));
  ASSERT_TRUE(session->wait_for("return document.readyState === 'complete';"));
  EXPECT_EQ(run("return window.got ?? null;"), nullptr);
  const json unsubscribed = run(R"js(
    window.got = { first: [], sentinel: [] };
    return window.__QUILLBAY_IPC__.register((payload) => window.got.first.push(payload));)js");
  EXPECT_EQ(unsubscribed, (*first)["handler"]);
  ASSERT_TRUE(session->execute_async(subscribe, json::array({"sentinel", "sentinel"})));
  emit_then_sentinel(1);
  EXPECT_EQ(run("return window.got.first.length;"), 0);
}

TEST_F(WindowTest, TheNativeDialogAnswersNullOnCancelAndThePathsChosen) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto open_dialog = [&](const json& options) {
    run(R"js(
      window.answer = "pending";
      window.__QUILLBAY_IPC__.invoke("dialog.open", arguments[0]).then(
        (value) => { window.answer = { value }; }, (error) => { window.answer = { error }; });)js",
        json::array({options}));
  };
  const auto dialog_window = [&](const std::string& title) {
    for (int attempt = 0; attempt < 600; ++attempt) {  // a minute
      auto found = environment.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      if (found && found->status == 0) return found->output.substr(0, found->output.find('\n'));
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no dialog " << title;
    return std::string();
  };
  const auto answer = [&] { return session->wait_for("return window.answer !== 'pending' && window.answer;"); };

  open_dialog({{"directory", true}});
  const std::string folder_dialog = dialog_window("Select Folder");
  EXPECT_EQ(run("return window.answer;"), "pending");
  tool({"xdotool", "windowfocus", "--sync", folder_dialog, "key", "Escape"});
  EXPECT_EQ(*answer(), json({{"value", nullptr}}));

  const auto chosen = environment.home() / "Downloads" / "one file.txt";
  write_text_file(chosen, "x");
  open_dialog({{"multiple", true}});
  const std::string files_dialog = dialog_window("Open Files");
  tool({"xdotool", "windowfocus", "--sync", files_dialog, "key", "ctrl+l"});
  tool({"xdotool", "type", "--delay", "20", chosen.string()});
  // The location field may still be completing the path when Return comes.
  for (int attempt = 0; attempt < 5 && run("return window.answer;") == "pending"; ++attempt) {
    std::this_thread::sleep_for(300ms);
    environment.run({"xdotool", "key", "Return"});
  }
  EXPECT_EQ(*answer(), json({{"value", json::array({chosen.string()})}}));
}

// GTK's dialogs read and driven through the accessibility bus, so that a
// test can pick names that cannot be typed and wait for the rows it picks.
class DialogTest : public WindowTest {
 protected:
  DialogTest() : WindowTest({.own_display = true, .shared_display = {}, .keyring = false, .accessibility = true}) {}

  // Starts the program in `folder`, where GTK's dialogs open.
  void open_in(const std::filesystem::path& folder) {
    struct Back {
      std::filesystem::path to;
      ~Back() { std::filesystem::current_path(to); }
    } back{std::filesystem::current_path()};
    std::filesystem::current_path(folder);
    open();
  }

  void start_dialog(const json& options) {
    run(R"js(
      window.answer = "pending";
      window.__QUILLBAY_IPC__.invoke("dialog.open", arguments[0]).then(
        (value) => { window.answer = { value }; }, (error) => { window.answer = { error }; });)js",
        json::array({options}));
  }

  json answer() {
    auto settled = session->wait_for("return window.answer !== 'pending' && window.answer;");
    EXPECT_TRUE(settled) << settled.error();
    return settled ? *settled : json();
  }

  // Runs dialog_accessibility.py; its output.
  std::string drive(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/usr/bin/python3", QUILLBAY_DIALOG_DRIVER});
    auto ran = environment.run(arguments, 90s);
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran ? ran->status : -1, 0) << (ran ? ran->errors : "");
    return ran ? ran->output : "";
  }
};

TEST_F(DialogTest, NamesThatAreNotUtf8NeverReachThePageAndAMessageNamesThem) {
  const auto picks = environment.home() / "picks";
  const auto good = picks / "pick-1 cafe\u0301 \u65e5\u672c \U0001F600.txt";  // combining accent kept as it is
  write_text_file(good, "x");
  write_text_file(picks / "pick-2 \xff\xfe.txt", "x");
  std::filesystem::create_directory(picks / "pick-3 \xe9t\xe9");  // "été" in Latin-1
  open_in(picks);

  // Both files chosen: the page gets the UTF-8 one byte for byte, and a
  // message box over the window (GTK names it by its kind) names the other.
  start_dialog({{"multiple", true}});
  drive({"choose", "Open Files", "Open", "pick-1", "pick-2"});
  EXPECT_EQ(answer(), json({{"value", json::array({good.string()})}}));
  const std::string shown = picks.string() + "/pick-2 \ufffd\ufffd.txt";
  EXPECT_EQ(json::parse(drive({"texts", "Warning"})),
            json::array({"The file \u201c" + shown + "\u201d can't be sent because its name is not valid text."}));
  drive({"press", "Warning", "Close"});

  // A folder whose name is not UTF-8: nothing is chosen, and it is named.
  start_dialog({{"directory", true}});
  drive({"choose", "Select Folder", "Open", "pick-3"});
  EXPECT_EQ(answer(), json({{"value", nullptr}}));
  EXPECT_EQ(json::parse(drive({"texts", "Warning"})),
            json::array({"The folder \u201c" + picks.string() +
                         "/pick-3 \ufffdt\ufffd\u201d can't be used because its name is not valid text."}));
}

TEST_F(WindowTest, TheConfirmationDialogIsAnsweredThroughAutomation) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (const auto& [action, expected] : {std::pair{"/alert/accept", true}, std::pair{"/alert/dismiss", false}}) {
    run("setTimeout(() => { window.confirmed = window.confirm('Remove this device?'); }, 0);");
    Result<json> text = failure("no prompt");
    for (int attempt = 0; attempt < 1200 && !text; ++attempt) {  // a minute
      std::this_thread::sleep_for(50ms);
      text = session->command("GET", "/alert/text");
    }
    EXPECT_EQ(text, json("Remove this device?"));
    ASSERT_TRUE(session->command("POST", action));
    EXPECT_EQ(run("return window.confirmed;"), expected) << action;
  }
}

TEST_F(WindowTest, NavigationAwayAndNewWindowsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (const char* target : {"http://127.0.0.1:9/", "file:///etc/hostname", "quillbay://elsewhere/index.html"}) {
    run("window.location.href = arguments[0];", json::array({target}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*session->command("GET", "/url"), "quillbay://localhost/index.html") << target;
  }
  EXPECT_EQ(run("return window.open('quillbay://localhost/index.html') === null;"), true);
  EXPECT_EQ(session->command("GET", "/window/handles")->size(), 1u);
  // The page's own origin stays reachable.
  run("window.location.href = '/index.html?again';");
  EXPECT_TRUE(session->wait_for("return location.search === '?again' && document.readyState === 'complete';"));
}

TEST_F(WindowTest, TheProductRefusesAutomation) {
  const std::uint16_t port = free_port();
  auto driver = environment.start({"WebKitWebDriver", "--port=" + std::to_string(port)}, "webdriver");
  ASSERT_TRUE(driver) << driver.error();
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (WebDriverSession::request(port, "GET", "/status", {}, 2s)) break;
    std::this_thread::sleep_for(20ms);
  }
  // The product shows its window but never lets the driver in.
  auto created =
      WebDriverSession::request(port, "POST", "/session", browser_capabilities(QUILLBAY_PROGRAM, {"--automation"}), 5s);
  EXPECT_FALSE(created) << *created;
  EXPECT_NE(tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quillbay$"}), "");
}

TEST_F(WindowTest, AFailingSetupHookEndsTheProgramWithItsMessage) {
  write_text_file(environment.config_dir() / "com.quillbay" / "settings.json", R"({"receiveDirectory": 5})");
  auto ran = environment.run({QUILLBAY_PROGRAM});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->status, 0);
  const std::string prefix =
      "Failed to setup app: error encountered during setup hook: Could not parse Quillbay "
      "settings from " +
      (environment.config_dir() / "com.quillbay" / "settings.json").string() + ": ";
  EXPECT_NE(ran->errors.find(prefix), std::string::npos) << ran->errors;
}

TEST(Startup, AFaultInContextCreationEndsWithStatus101) {
  WindowEnvironment environment(false);
  ASSERT_EQ(environment.error(), "");
  auto ran = environment.run({QUILLBAY_UNDER_TEST, "--fail-context-creation"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 101);
  EXPECT_EQ(ran->errors, "[application] the generated application context failed during its creation\n");
  EXPECT_EQ(ran->output, "");
}

TEST(Startup, WithoutADisplayRunningTheApplicationFails) {
  WindowEnvironment environment(false);
  ASSERT_EQ(environment.error(), "");
  auto ran = environment.run({QUILLBAY_PROGRAM});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 1);
  EXPECT_EQ(ran->errors, "[application] running the application failed: Could not open the display.\n");
}

}  // namespace
}  // namespace quillbay::testing
