/*
 * Drives a WebKitWebDriver process over its HTTP JSON protocol. start launches the driver in a
 * window environment on a port from free_port and polls /status until it answers. It then creates
 * a session whose capabilities make the driver launch the given program, and waits until that page
 * has loaded and exposes its entry object. Every session command goes through request, which
 * unwraps the reply's "value" member. Destruction deletes the session before stopping the driver.
 */
#include "e2e/webdriver.hpp"

#include <thread>

#include "cloud_control/local_cloud_process.hpp"

namespace quillbay::testing {

using nlohmann::json;

// The webkitgtk:browserOptions entry makes the driver launch `program` with `arguments` in place
// of a browser.
json browser_capabilities(const std::string& program, const std::vector<std::string>& arguments) {
  return {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", arguments}}}}}}}};
}

// Fails on transport errors, on bodies that are not a JSON object holding "value", and on non-200
// statuses. For a non-200 status, an error object becomes "error: message": a 404 with
// {"value":{"error":"no such alert","message":"x"}} fails with "no such alert: x".
Result<json> WebDriverSession::request(std::uint16_t port, const std::string& method, const std::string& path,
                                       const json& body, std::chrono::seconds timeout) {
  // GET sends no body; every other method sends the serialized JSON.
  auto answer = local_cloud::control_request(port, method, path, method == "GET" ? "" : body.dump(), timeout);
  if (!answer) return failure(answer.error());
  // The non-throwing parse marks unparsable input as discarded instead of raising an exception.
  auto parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
    return failure("WebDriver answered " + std::to_string(answer->status) + ": " + answer->body);
  }
  if (answer->status != 200) {
    const json& value = parsed["value"];
    return failure(value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : answer->body);
  }
  return parsed["value"];
}

Result<std::unique_ptr<WebDriverSession>> WebDriverSession::start(WindowEnvironment& environment,
                                                                  const std::string& program,
                                                                  const std::vector<std::string>& arguments) {
  std::unique_ptr<WebDriverSession> session(new WebDriverSession());
  session->port_ = free_port();
  auto driver = environment.start({"WebKitWebDriver", "--port=" + std::to_string(session->port_)}, "webdriver");
  if (!driver) return failure(driver.error());
  session->driver_ = std::move(*driver);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each probe has its own 2 s timeout and probes repeat every 20 ms, for up to 60 s in all,
  // because the driver needs time before it accepts connections.
  while (!request(session->port_, "GET", "/status", {}, std::chrono::seconds(2))) {
    if (std::chrono::steady_clock::now() > deadline) return failure("WebKitWebDriver did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto created =
      request(session->port_, "POST", "/session", browser_capabilities(program, arguments), std::chrono::seconds(60));
  if (!created) return failure("no session: " + created.error());
  // Kept for every later session command and for the DELETE in the destructor.
  session->session_ = (*created)["sessionId"].get<std::string>();

  // The page is ours once its entry object is there and the document is loaded.
  auto ready =
      session->wait_for("return document.readyState === 'complete' && typeof window.__QUILLBAY_IPC__ === 'object';");
  if (!ready) return failure("the page did not load: " + ready.error());
  return session;
}

WebDriverSession::~WebDriverSession() {
  // An empty id means start failed before a session existed, so only the driver is stopped.
  if (!session_.empty()) request(port_, "DELETE", "/session/" + session_, {}, std::chrono::seconds(10));
  driver_.stop();
}

Result<json> WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
  // Paths are relative to the session, so "/url" becomes "/session/<id>/url".
  return request(port_, method, "/session/" + session_ + path, body, std::chrono::seconds(30));
}

Result<json> WebDriverSession::execute(const std::string& script, const json& arguments) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", arguments}});
}

Result<json> WebDriverSession::execute_async(const std::string& script, const json& arguments) {
  return command("POST", "/execute/async", {{"script", script}, {"args", arguments}});
}

Result<json> WebDriverSession::wait_for(const std::string& script, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto value = execute(script);
    // A failed execute counts as not ready yet, so script errors during a navigation are retried;
    // the last error is appended to the timeout message.
    if (value && !value->is_null() && *value != false) return value;
    if (std::chrono::steady_clock::now() > deadline) {
      return failure("timed out waiting for: " + script + (value ? "" : " (" + value.error() + ")"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quillbay::testing
