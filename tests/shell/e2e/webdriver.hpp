#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "e2e/window_environment.hpp"

namespace quillbay::testing {

// WebKitWebDriver in a window environment, with one session that drives a
// program of ours (which must allow automation when given `arguments`).
class WebDriverSession {
 public:
  static Result<std::unique_ptr<WebDriverSession>> start(WindowEnvironment& environment, const std::string& program,
                                                         const std::vector<std::string>& arguments);
  // Ends the session (which closes the program's window) and stops the driver.
  ~WebDriverSession();

  // One command of the session: "GET" "/url" → the answer's value; a
  // WebDriver error's message is the failure.
  Result<nlohmann::json> command(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nlohmann::json::object());
  Result<nlohmann::json> execute(const std::string& script, const nlohmann::json& arguments = nlohmann::json::array());
  // The script gets a `done` callback as its last argument.
  Result<nlohmann::json> execute_async(const std::string& script,
                                       const nlohmann::json& arguments = nlohmann::json::array());
  // Runs `script` until it returns something other than null or false.
  Result<nlohmann::json> wait_for(const std::string& script,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // A session request straight to the driver, for programs that may refuse.
  static Result<nlohmann::json> request(std::uint16_t port, const std::string& method, const std::string& path,
                                        const nlohmann::json& body, std::chrono::seconds timeout);

 private:
  WebDriverSession() = default;

  ChildProcess driver_;
  std::uint16_t port_ = 0;
  std::string session_;
};

// Capabilities that start `program` with `arguments`.
nlohmann::json browser_capabilities(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace quillbay::testing
