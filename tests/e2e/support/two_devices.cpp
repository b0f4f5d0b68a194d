/*
 * Drives two desktop windows for the end-to-end tests. Each DeviceWindow owns a window environment
 * (home, config and data folders, a display, a keyring) and, once opened, a WebDriver session to
 * its page. Through that session it reads the view as JSON, clicks, types and takes screenshots,
 * while native file dialogs are driven with xdotool in the same environment. TwoDevices refuses to
 * run when the network namespace has a non-loopback address. Otherwise it starts the local cloud
 * on localhost:8443, provisions both devices against the cloud's control port, and only then can
 * open_windows wait for each to see the other online. The polling loops sleep 100 ms between tries
 * and give up early once interrupt_waits has been called.
 */
#include "support/two_devices.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "support/private_network.hpp"

namespace quillbay::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// WebDriver returns a found element's reference under this key, and later element commands take
// that reference in their path.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// Atomic so it can be set from another thread while a loop is polling. The polling loops read it
// on every try and then fail with interrupted_message.
std::atomic<bool> interrupted{false};
const std::string interrupted_message = "interrupted";

// What the user sees, read from the page's elements (their classes are the
// page's own).
constexpr const char* view_script = R"js(
const q = (selector, root = document) => root.querySelector(selector);
const all = (selector, root = document) => Array.from(root.querySelectorAll(selector));
const text = (element) => (element ? element.textContent.trim() : null);
const main = q('.main-application');
const card = q('.startup-error');
const view = { view: main ? 'main' : card ? 'card' : q('.startup-state') ? 'loading' : 'none' };
if (card) {
  view.title = text(q('h1', card));
  view.message = text(q('p', card));
}
if (main) {
  view.deviceName = text(q('.main-application__current-device strong'));
  view.signaling = text(q('.brand section p strong'));
  view.listMessage = text(q('.online-peer-list__message') ?? q('.online-peer-list__error'));
  view.peers = all('button.online-peer').map((button) => {
    const status = all('.peer-transfer__status span', button).map(text);
    return {
      name: text(q('.online-peer__name', button)),
      platform: text(q('.online-peer__platform', button)),
      activity: status[0] ?? text(q('.online-peer__activity', button)),
      percent: status[1] ?? null,
      progress: q('progress', button)?.value ?? null,
      selected: button.getAttribute('aria-pressed') === 'true',
      disabled: button.disabled,
    };
  });
  view.files = all('.selected-file__name').map(text);
  view.fileSummary = text(q('.file-selection-panel__summary span') ?? q('.file-selection-panel__empty p'));
  const send = q('.main-application__send-button');
  view.send = { label: text(send), enabled: !send.disabled };
  view.sendError = text(q('.main-application__send-error'));
  const panel = q('.settings-panel');
  if (panel) {
    view.settings = {
      folder: text(q('.settings-save-location__path', panel)),
      change: text(q('.settings-save-location button', panel)),
      error: text(q('.settings-error', panel)),
      loading: q('.settings-message', panel) !== null,
      devices: all('article.managed-device', panel).map((row) => ({
        name: text(q('.managed-device__name-row strong', row)),
        current: row.classList.contains('managed-device--current'),
        tag: text(q('.managed-device__current', row)),
        platform: text(q('.managed-device__metadata span', row)),
        checked: q('input[type=checkbox]', row).checked,
        editing: q('.managed-device__name-input', row) !== null,
      })),
      selection: text(q('.settings-device-actions span', panel)),
      remove: text(q('.settings-remove-button', panel)),
    };
  }
}
return view;
)js";

// Uses single quotes unless the text holds one, then double quotes, because XPath literals have no
// escape character.
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  return "\"" + text + "\"";
}

// EVP_DecodeBlock writes whole 3-byte groups and counts padding as decoded zero bytes. The length
// it returns must therefore be reduced by one for each trailing "=".
Result<std::vector<unsigned char>> base64_decode(const std::string& text) {
  // Every 4 input characters yield at most 3 bytes, and the extra 3 bytes are headroom for input
  // that is not a multiple of 4.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return failure("not Base64");
  std::size_t size = static_cast<std::size_t>(n);
  // For example, "QQ==" decodes to n = 3, and the two "=" cut the size to 1 byte.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) --size;
  out.resize(size);
  return out;
}

}  // namespace

void interrupt_waits() { interrupted = true; }

std::string window_under_test_program() { return QUILLBAY_UNDER_TEST; }
std::string window_program() { return QUILLBAY_PROGRAM; }

// ---------------------------------------------------------------------------
// One device

DeviceWindow::DeviceWindow(std::string name, const WindowEnvironmentOptions& options)
    : name_(std::move(name)), environment_(options) {}

// Closing on destruction ends the WebDriver session and, with it, the window.
DeviceWindow::~DeviceWindow() { close(); }

fs::path DeviceWindow::identity_file() const {
  return environment_.data_dir() / "com.quillbay" / "device-identity.json";
}

fs::path DeviceWindow::settings_file() const { return environment_.config_dir() / "com.quillbay" / "settings.json"; }

fs::path DeviceWindow::default_receive_folder() const { return environment_.home() / "Downloads" / "Quillbay"; }

// Exit 0 with output means the key is stored, and exit 1 with no output means it is not. Any other
// combination is reported as an error with the exit status and stderr, so a caller can tell a
// missing key from a failed lookup.
Result<bool> DeviceWindow::has_stored_key() {
  auto found = environment_.run({"secret-tool", "lookup", "service", "Quillbay", "user", "device-private-key"});
  if (!found) return failure(found.error());
  if (found->status == 0 && !found->output.empty()) return true;
  if (found->status == 1 && found->output.empty()) return false;
  return failure("secret-tool lookup ended with " + std::to_string(found->status) + ": " + found->errors);
}

// Runs the provisioning tool with the cloud's control port and this device's name, then reads the
// device id from the identity file it left. Parsing with exceptions disabled turns an unreadable
// file into a discarded value, which fails the object check.
VoidResult DeviceWindow::provision(std::uint16_t control_port) {
  auto ran = environment_.run({QUILLBAY_PROVISION, "--control-port", std::to_string(control_port), "--name", name_});
  if (!ran) return failure(ran.error());
  if (ran->status != 0) return failure("provisioning " + name_ + " failed: " + ran->errors);
  auto identity = json::parse(read_file(identity_file()), nullptr, false);
  if (!identity.is_object() || !identity["deviceId"].is_string()) {
    return failure("provisioning " + name_ + " left no readable identity file");
  }
  device_id_ = identity["deviceId"].get<std::string>();
  return {};
}

// Closing first makes open a restart when a session exists, as the tests do after changing
// settings or removing a device.
VoidResult DeviceWindow::open() {
  close();
  auto started = WebDriverSession::start(environment_, window_under_test_program(), {"--automation"});
  if (!started) return failure(name_ + "'s window did not open: " + started.error());
  session_ = std::move(*started);
  return {};
}

// Resetting an empty session does nothing, so close may be called again, as the destructors do.
void DeviceWindow::close() { session_.reset(); }

Result<json> DeviceWindow::run(const std::string& script, const json& arguments) {
  if (!session_) return failure(name_ + " has no window");
  return session_->execute(script, arguments);
}

Result<json> DeviceWindow::view() { return run(view_script); }

// Tries at least once, even with a zero timeout, because the deadline is checked only after a view
// is read. On failure the message gives the timeout in whole seconds (1500 ms reads "1 s") and the
// last view, or the error that prevented reading it.
Result<json> DeviceWindow::wait_for_view(const std::string& what, const std::function<bool(const json&)>& done,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<json> last = failure("no view yet");
  for (;;) {
    if (interrupted) return failure(interrupted_message);
    last = view();
    if (last && done(*last)) return last;
    if (std::chrono::steady_clock::now() > deadline) {
      return failure(name_ + " did not show " + what + " within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                     " s; it shows " + (last ? last->dump() : last.error()));
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Each try finds the element by XPath, checks that it is enabled, then clicks. The latest reason
// for failing is kept for the final message. Retrying covers elements that appear or become
// enabled late.
VoidResult DeviceWindow::click(const std::string& xpath, std::chrono::milliseconds timeout) {
  if (!session_) return failure(name_ + " has no window");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string problem;
  for (;;) {
    if (interrupted) return failure(interrupted_message);
    auto found = session_->command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
    if (found && found->contains(element_key)) {
      const std::string id = (*found)[element_key].get<std::string>();
      auto enabled = session_->command("GET", "/element/" + id + "/enabled");
      if (enabled && *enabled == true) {
        auto clicked = session_->command("POST", "/element/" + id + "/click");
        if (clicked) return {};
        problem = clicked.error();
      } else {
        problem = "it is disabled";
      }
    } else {
      problem = found ? found->dump() : found.error();
    }
    if (std::chrono::steady_clock::now() > deadline)
      return failure(name_ + " could not click " + xpath + ": " + problem);
    std::this_thread::sleep_for(100ms);
  }
}

// Makes one try without waiting. The field is cleared first so that the typed text replaces its
// contents.
VoidResult DeviceWindow::type(const std::string& xpath, const std::string& text) {
  if (!session_) return failure(name_ + " has no window");
  auto found = session_->command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
  if (!found || !found->contains(element_key)) return failure(name_ + " has no field " + xpath);
  const std::string id = (*found)[element_key].get<std::string>();
  if (auto cleared = session_->command("POST", "/element/" + id + "/clear"); !cleared) return failure(cleared.error());
  if (auto typed = session_->command("POST", "/element/" + id + "/value", {{"text", text}}); !typed) {
    return failure(typed.error());
  }
  return {};
}

// Searches visible windows whose title matches exactly, since the pattern is anchored, and returns
// the first id printed. With a 0 ms timeout this is a single check.
Result<std::string> DeviceWindow::dialog_window(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (interrupted) return failure(interrupted_message);
    auto found = environment_.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (found && found->status == 0 && !found->output.empty()) return found->output.substr(0, found->output.find('\n'));
    if (std::chrono::steady_clock::now() > deadline) return failure("no dialog \"" + title + "\" is open");
    std::this_thread::sleep_for(100ms);
  }
}

// Ctrl+L opens the location field of a GTK file chooser, where a full path can be typed. Keys go
// out 10 ms apart, and the hook runs after typing but before confirming.
VoidResult DeviceWindow::type_into_dialog(const std::string& title, const std::string& text,
                                          const std::function<void()>& before_confirming) {
  auto window = dialog_window(title, 20s);
  if (!window) return failure(name_ + ": " + window.error());
  const auto xdotool = [&](std::vector<std::string> arguments) -> VoidResult {
    arguments.insert(arguments.begin(), "xdotool");
    auto ran = environment_.run(arguments);
    if (!ran) return failure(ran.error());
    if (ran->status != 0) return failure(arguments[1] + " failed: " + ran->errors);
    return {};
  };
  if (auto focused = xdotool({"windowfocus", "--sync", *window, "key", "ctrl+l"}); !focused) return focused;
  if (auto typed = xdotool({"type", "--delay", "10", text}); !typed) return typed;
  if (before_confirming) before_confirming();
  // The location field may still be completing the path when Return comes;
  // Return goes to the dialog only while it is open, never to the window.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!dialog_window(title, 0ms)) return {};
    if (auto confirmed = xdotool({"windowfocus", "--sync", *window, "key", "Return"}); !confirmed) return confirmed;
    for (int poll = 0; poll < 20 && dialog_window(title, 0ms); ++poll) std::this_thread::sleep_for(100ms);
  }
  if (!dialog_window(title, 0ms)) return {};
  return failure(name_ + ": the dialog \"" + title + "\" did not take " + text);
}

// Succeeds only once the file's name appears among the page's selected files, not when the dialog
// closes.
VoidResult DeviceWindow::pick_file(const fs::path& file) {
  if (auto clicked = click(button("Select Files")); !clicked) return clicked;
  if (auto chosen = type_into_dialog("Open Files", file.string(), {}); !chosen) return chosen;
  auto listed = wait_for_view("the picked file " + file.filename().string(), [&](const json& view) {
    const auto& files = view["files"];
    return files.is_array() && std::find(files.begin(), files.end(), file.filename().string()) != files.end();
  });
  if (!listed) return failure(listed.error());
  return {};
}

// The folder reads "Loading..." until the native side answers, so the settings count as open only
// after that.
VoidResult DeviceWindow::open_settings() {
  if (auto clicked = click("//button[contains(@class,'main-application__settings-button')]"); !clicked) return clicked;
  auto loaded = wait_for_view("the settings with their folder", [](const json& view) {
    return view.contains("settings") && view["settings"]["folder"] != "Loading...";
  });
  if (!loaded) return failure(loaded.error());
  return {};
}

VoidResult DeviceWindow::close_settings() {
  if (auto clicked = click("//button[@aria-label='Close settings']"); !clicked) return clicked;
  auto closed = wait_for_view("the main view without settings",
                              [](const json& view) { return view["view"] == "main" && !view.contains("settings"); });
  if (!closed) return failure(closed.error());
  return {};
}

// Returns once the button reads "Change" again, which the tests take as the choice being handled.
VoidResult DeviceWindow::choose_receive_folder(const fs::path& folder, const std::function<void()>& before_choosing) {
  if (auto clicked = click(button("Change")); !clicked) return clicked;
  // A trailing separator makes GTK's folder dialog choose the folder itself.
  if (auto chosen = type_into_dialog("Select Folder", folder.string() + "/", before_choosing); !chosen) return chosen;
  auto settled = wait_for_view("Change ready again", [](const json& view) {
    return view.contains("settings") && view["settings"]["change"] == "Change";
  });
  if (!settled) return failure(settled.error());
  return {};
}

VoidResult DeviceWindow::screenshot(const fs::path& file) {
  if (!session_) return failure(name_ + " has no window");
  // What the page has just changed is painted first.
  if (auto painted = session_->execute_async(
          "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
      !painted) {
    return failure(painted.error());
  }
  auto taken = session_->command("GET", "/screenshot");
  if (!taken) return failure(taken.error());
  // The screenshot arrives as a Base64 PNG string.
  if (!taken->is_string()) return failure("WebDriver answered no screenshot");
  auto png = base64_decode(taken->get<std::string>());
  if (!png) return failure(png.error());
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  // Truncating replaces any earlier shot. A failed open or write leaves the stream failed, which
  // the check after writing catches.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  if (!out) return failure("could not write " + file.string());
  return {};
}

// ---------------------------------------------------------------------------
// Both devices

namespace {

// The built-in endpoint's port, the one the error message below names.
LocalCloudOptions on_built_in_endpoint() {
  LocalCloudOptions options;
  options.port = 8443;
  return options;
}

}  // namespace

// Without a display argument, alpha gets its own display and beta shares it. Both have a keyring,
// because devices store their keys there.
TwoDevices::TwoDevices(const std::string& display)
    : alpha("alpha", {.own_display = display.empty(), .shared_display = display, .keyring = true}),
      beta("beta", {.own_display = false,
                    .shared_display = display.empty() ? alpha.environment().display() : display,
                    .keyring = true}) {
  // Returns before creating the cloud, so cloud_ stays unset whenever this error is recorded.
  if (const std::string address = non_loopback_address(); !address.empty()) {
    error_ = "this network namespace has the address " + address +
             "; the local cloud may take the built-in endpoint only in a private network namespace";
    return;
  }
  cloud_ = std::make_unique<LocalCloud>(on_built_in_endpoint());
  // Only the first failing step is recorded. Beta is provisioned only after alpha succeeded, and
  // both only after the cloud and both environments came up.
  if (!cloud_->error().empty()) {
    error_ = "the local cloud did not start on localhost:8443: " + cloud_->error();
  } else if (!alpha.environment().error().empty()) {
    error_ = "alpha's environment: " + alpha.environment().error();
  } else if (!beta.environment().error().empty()) {
    error_ = "beta's environment: " + beta.environment().error();
  } else if (auto alpha_done = alpha.provision(cloud_->control_port()); !alpha_done) {
    error_ = alpha_done.error();
  } else if (auto beta_done = beta.provision(cloud_->control_port()); !beta_done) {
    error_ = beta_done.error();
  }
}

// Closes beta first, then alpha.
TwoDevices::~TwoDevices() {
  beta.close();
  alpha.close();
}

// Opens both windows before waiting, because neither can see the other online until both are
// running. Each then gets up to 60 s.
VoidResult TwoDevices::open_windows() {
  for (auto* device : {&alpha, &beta}) {
    if (auto opened = device->open(); !opened) return opened;
  }
  for (auto [device, peer] : {std::pair{&alpha, &beta}, std::pair{&beta, &alpha}}) {
    auto ready = device->wait_for_view(
        "its main view with " + peer->name() + " online",
        [&](const json& view) { return online_with(view, peer->name()); }, 60s);
    if (!ready) return failure(ready.error());
  }
  return {};
}

// Picks the files one at a time through the dialog, then selects beta and waits until its button
// reports aria-pressed.
VoidResult TwoDevices::pick_for_beta(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    if (auto picked = alpha.pick_file(file); !picked) return picked;
  }
  if (auto clicked = alpha.click(peer_button(beta.name())); !clicked) return clicked;
  auto selected = alpha.wait_for_view(
      "beta selected", [&](const json& view) { return peer_named(view, beta.name())["selected"] == true; });
  if (!selected) return failure(selected.error());
  return {};
}

VoidResult TwoDevices::press_send() {
  return alpha.click("//button[contains(@class,'main-application__send-button')]");
}

// The sender is checked first with the caller's timeout. The receiver then gets the default wait,
// since it usually finishes around the same time.
VoidResult TwoDevices::wait_until_sent(std::chrono::milliseconds timeout) {
  auto sent = alpha.wait_for_view(
      "the send completed",
      [&](const json& view) {
        return peer_named(view, beta.name())["activity"] == "Completed" && view["files"].empty() &&
               view["send"]["label"] == "Send 0 Files";
      },
      timeout);
  if (!sent) return failure(sent.error());
  auto received = beta.wait_for_view("the receipt completed", [&](const json& view) {
    return peer_named(view, alpha.name())["activity"] == "Completed";
  });
  if (!received) return failure(received.error());
  return {};
}

// Closed windows and failed shots are skipped, so the result lists only the files actually
// written.
std::vector<fs::path> TwoDevices::screenshots(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> taken;
  for (auto* device : {&alpha, &beta}) {
    const fs::path file = folder / (prefix + device->name() + ".png");
    if (device->is_open() && device->screenshot(file)) taken.push_back(file);
  }
  return taken;
}

fs::path outbox(DeviceWindow& device) { return device.environment().home() / "outbox"; }

// The main view must be shown with signaling connected and the peer listed. A start-up card or a
// loading screen does not count.
bool online_with(const json& view, const std::string& peer_name) {
  return view["view"] == "main" && view["signaling"] == "Connected" && !peer_named(view, peer_name).is_null();
}

// Null when the view has no peers, as on a card, or when no peer has that name. The first match
// wins.
json peer_named(const json& view, const std::string& name) {
  if (!view.contains("peers")) return nullptr;
  for (const auto& peer : view["peers"]) {
    if (peer["name"] == name) return peer;
  }
  return nullptr;
}

std::string peer_button(const std::string& name) {
  return "//button[contains(@class,'online-peer')][.//h3[normalize-space(.)=" + xpath_literal(name) + "]]";
}

std::string button(const std::string& text) { return "//button[normalize-space(.)=" + xpath_literal(text) + "]"; }

// ---------------------------------------------------------------------------
// Files

Result<std::vector<FolderEntry>> folder_entries(const fs::path& folder) {
  // A missing folder yields an empty list rather than an error, so "nothing received" holds even
  // when the folder was never created.
  std::vector<FolderEntry> entries;
  std::error_code error;
  if (!fs::exists(folder, error)) return entries;
  // Iteration stops at the first error, which is reported after the loop together with the folder.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // Entries that are not regular files stay with size 0 and no hash, so a stray subfolder still
    // breaks an exact comparison.
    FolderEntry entry{it->path().filename().string(), 0, {}};
    if (it->is_regular_file(error)) {
      entry.size = it->file_size(error);
      auto digest = sha256_of_file(it->path());
      if (!digest) return failure(digest.error());
      entry.sha256 = std::move(*digest);
    }
    entries.push_back(std::move(entry));
  }
  if (error) return failure("could not list " + folder.string() + ": " + error.message());
  // Sorted by name so that callers can compare against an equally sorted list.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

}  // namespace quillbay::testing
