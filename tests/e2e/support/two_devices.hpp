#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "e2e/webdriver.hpp"
#include "e2e/window_environment.hpp"
#include "support/file_contents.hpp"
#include "support/local_cloud.hpp"

namespace quillbay::testing {

// From a thread that handles signals: every wait below then gives up with
// "interrupted", so that the caller unwinds and stops what it started.
void interrupt_waits();

// Paths of the programs this build made.
std::string window_under_test_program();  // quillbay-under-test, which lets WebDriver in
std::string window_program();             // the product, quillbay

// One device with a window: its own profile (HOME, XDG folders, D-Bus
// session with an unlocked gnome-keyring), an identity made and enrolled
// with `tools/provision`, and its window driven through WebKitWebDriver.
// What the user sees is read from the page, what the user does is done with
// WebDriver clicks and keys and, in GTK's file dialogs, with xdotool.
class DeviceWindow {
 public:
  DeviceWindow(std::string name, const WindowEnvironmentOptions& options);
  ~DeviceWindow();
  DeviceWindow(const DeviceWindow&) = delete;
  DeviceWindow& operator=(const DeviceWindow&) = delete;

  const std::string& name() const { return name_; }
  WindowEnvironment& environment() { return environment_; }
  // Set once the device is provisioned.
  const std::string& device_id() const { return device_id_; }

  std::filesystem::path identity_file() const;
  std::filesystem::path settings_file() const;
  std::filesystem::path default_receive_folder() const;
  // Whether the Secret Service holds the device's private key.
  Result<bool> has_stored_key();

  VoidResult provision(std::uint16_t control_port);

  // The window of the test executable under WebDriver; closing it ends the program.
  VoidResult open();
  void close();
  bool is_open() const { return session_ != nullptr; }

  // What the page shows, as one JSON value (see the script in the source).
  Result<nlohmann::json> view();
  // Polls view() until `done` holds; the failure names `what` and the last view.
  Result<nlohmann::json> wait_for_view(const std::string& what, const std::function<bool(const nlohmann::json&)>& done,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Result<nlohmann::json> run(const std::string& script, const nlohmann::json& arguments = nlohmann::json::array());
  WebDriverSession& session() { return *session_; }

  // A WebDriver click on the first element that `xpath` finds (waiting for
  // it to exist and be enabled), and typing into a text field.
  VoidResult click(const std::string& xpath, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  VoidResult type(const std::string& xpath, const std::string& text);

  // The user's way: "Select Files", the file typed into GTK's dialog.
  VoidResult pick_file(const std::filesystem::path& file);
  // Opens the settings overlay and waits until its folder is loaded.
  VoidResult open_settings();
  VoidResult close_settings();
  // In the open settings, "Change" and the folder typed into GTK's dialog;
  // `before_choosing` runs once the path is typed, before it is confirmed.
  VoidResult choose_receive_folder(const std::filesystem::path& folder,
                                   const std::function<void()>& before_choosing = {});

  // The page as PNG (WebDriver's screenshot).
  VoidResult screenshot(const std::filesystem::path& file);

 private:
  // Types `text` into the location field of the GTK dialog called `title`
  // and confirms it; done when the dialog has closed.
  VoidResult type_into_dialog(const std::string& title, const std::string& text,
                              const std::function<void()>& before_confirming);
  Result<std::string> dialog_window(const std::string& title, std::chrono::milliseconds timeout);

  std::string name_;
  WindowEnvironment environment_;
  std::string device_id_;
  std::unique_ptr<WebDriverSession> session_;
};

// The main job's cast: the local cloud on the product's built-in endpoint
// (https://localhost:8443, so that only a private network namespace may run
// it) and two provisioned devices, "alpha" and "beta", whose windows share
// one display: alpha's own Xvfb, or `display` when given.
class TwoDevices {
 public:
  explicit TwoDevices(const std::string& display = "");
  // The windows go before the cloud.
  ~TwoDevices();
  // Empty when everything is up.
  const std::string& error() const { return error_; }

  // Opens both windows and waits until each shows its main view, connected
  // to signaling and with the other device online.
  VoidResult open_windows();
  // Alpha picks the files through the dialog and selects beta; then presses Send.
  VoidResult pick_for_beta(const std::vector<std::filesystem::path>& files);
  VoidResult press_send();
  // Both device buttons say "Completed" and alpha's selection is empty.
  VoidResult wait_until_sent(std::chrono::milliseconds timeout);
  // Both pages, for a person to look at: <folder>/<prefix>alpha.png and …beta.png.
  std::vector<std::filesystem::path> screenshots(const std::filesystem::path& folder, const std::string& prefix = "");

  // Set when error() is empty.
  LocalCloud& cloud() { return *cloud_; }

  DeviceWindow alpha;
  DeviceWindow beta;

 private:
  std::unique_ptr<LocalCloud> cloud_;
  std::string error_;
};

// The files a device sends from: <home>/outbox.
std::filesystem::path outbox(DeviceWindow& device);

// A signaling line, an online list and the other device: the main view ready to send.
bool online_with(const nlohmann::json& view, const std::string& peer_name);
// The entry of the online list named `name`, or null.
nlohmann::json peer_named(const nlohmann::json& view, const std::string& name);
// XPath of the button of the online device named `name`, and of any button by its text.
std::string peer_button(const std::string& name);
std::string button(const std::string& text);

// What arrived.
struct FolderEntry {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};
// The files directly in `folder`, by name (empty when it does not exist).
Result<std::vector<FolderEntry>> folder_entries(const std::filesystem::path& folder);

}  // namespace quillbay::testing
