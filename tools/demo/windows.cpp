// demo-windows: the main job with windows. Starts the local cloud on the
// product's built-in endpoint and two devices, "alpha" and "beta", each with
// a throw-away profile of its own (HOME, XDG folders, D-Bus session, an
// unlocked gnome-keyring) and an identity enrolled with tools/provision,
// and opens a window for each.
//
//   demo-windows [FILE...]          on $DISPLAY: the windows are the user's;
//                                   Ctrl-C (or closing both) stops everything
//   demo-windows --auto [FILE...]   under Xvfb: alpha sends the files to beta
//                                   through the page; the copies are checked
//
// Without files, --auto sends generated files of 1 KiB, 1 MiB and 64 MiB. It
// saves screenshots of both windows before and after the send under
// <build>/demo, prints their paths, and exits 0 only when every file arrived
// intact. The local cloud listens on localhost:8443, so this runs inside a
// private network namespace whose only address is 127.0.0.1 (scripts/demo).

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo/say.hpp"
#include "support/two_devices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillbay;
using namespace quillbay::testing;

constexpr const char* usage_text =
    "usage: demo-windows [--auto] [FILE...]\n"
    "Opens two Quillbay windows, alpha and beta, each its own device, against a local cloud.\n"
    "With --auto (under Xvfb) alpha sends the files (by default generated files of 1 KiB,\n"
    "1 MiB and 64 MiB) to beta through the page and the copies are checked.\n";

std::atomic<bool> stop_requested{false};

// Signals are blocked in every thread and taken here; what was started is
// then stopped by the main thread as it unwinds.
void handle_signals(sigset_t signals) {
  int signal = 0;
  sigwait(&signals, &signal);
  stop_requested = true;
  interrupt_waits();
}

// The user's own session: both windows of the product on their display.
VoidResult run_on_display(TwoDevices& devices) {
  std::vector<ChildProcess> windows;
  for (auto* device : {&devices.alpha, &devices.beta}) {
    auto started = device->environment().start({window_program()}, "window");
    if (!started) return failure("could not start " + device->name() + "'s window: " + started.error());
    windows.push_back(std::move(*started));
  }
  say("two windows are open, alpha and beta, each its own device (the name is under the header)");
  say("in alpha: Select Files, pick beta, Send; beta saves into " + devices.beta.default_receive_folder().string());
  say("Ctrl-C, or closing both windows, stops everything and removes both profiles with what they received;");
  say("a receive folder of your own, chosen in beta's Settings, stays");
  while (!stop_requested) {
    bool any_open = false;
    for (auto& window : windows) any_open = any_open || !window.wait(0ms);
    if (!any_open) break;
    std::this_thread::sleep_for(200ms);
  }
  say("stopping");
  return {};
}

struct Original {
  fs::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

Result<std::vector<Original>> prepare_files(const std::vector<std::string>& arguments, const fs::path& outbox) {
  std::vector<fs::path> paths;
  if (arguments.empty()) {
    fs::create_directories(outbox);
    const std::pair<const char*, std::uint64_t> generated[] = {
        {"demo-1KiB.bin", 1ull << 10}, {"demo-1MiB.bin", 1ull << 20}, {"demo-64MiB.bin", 64ull << 20}};
    std::uint64_t seed = 1;
    for (const auto& [name, size] : generated) {
      if (auto written = write_random_file(outbox / name, size, seed++); !written) return failure(written.error());
      paths.push_back(outbox / name);
    }
  } else {
    std::set<fs::path> seen;
    for (const auto& argument : arguments) {
      std::error_code error;
      const fs::path path = fs::absolute(argument, error);
      if (error || !fs::is_regular_file(path, error)) return failure(argument + " is not a regular file");
      // The page keeps one entry per path.
      if (seen.insert(path).second) paths.push_back(path);
    }
  }
  std::vector<Original> originals;
  for (const auto& path : paths) {
    auto digest = sha256_of_file(path);
    if (!digest) return failure(digest.error());
    originals.push_back({path, fs::file_size(path), std::move(*digest)});
  }
  return originals;
}

// Every original has its own copy among the received files (by size and
// digest: a taken name gets a numbered variant), and nothing else is there.
VoidResult check_copies(const std::vector<Original>& originals, const fs::path& folder) {
  auto entries = folder_entries(folder);
  if (!entries) return failure(entries.error());
  std::multimap<std::pair<std::uint64_t, std::string>, std::string> received;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with("."))
      return failure("a temporary file was left in beta's receive folder: " + entry.name);
    received.emplace(std::pair{entry.size, entry.sha256}, entry.name);
  }
  for (const auto& original : originals) {
    auto copy = received.find({original.size, original.sha256});
    if (copy == received.end()) {
      return failure("no intact copy of " + original.path.string() + " (" + std::to_string(original.size) +
                     " bytes, SHA-256 " + original.sha256 + ") in " + folder.string());
    }
    say("checked " + copy->second + ": " + std::to_string(original.size) + " bytes, SHA-256 " + original.sha256);
    received.erase(copy);
  }
  if (!received.empty()) return failure("beta received more than was sent: " + received.begin()->second);
  return {};
}

// Under Xvfb: alpha sends the files to beta through the page.
VoidResult run_automatically(TwoDevices& devices, const std::vector<std::string>& arguments) {
  auto originals = prepare_files(arguments, outbox(devices.alpha));
  if (!originals) return failure(originals.error());
  std::uint64_t total = 0;
  std::vector<fs::path> paths;
  for (const auto& original : *originals) {
    total += original.size;
    paths.push_back(original.path);
  }

  if (auto opened = devices.open_windows(); !opened) return opened;
  say("both windows show their main view, connected, each with the other device online");
  const fs::path shots = fs::path(QUILLBAY_BINARY_DIR) / "demo";
  std::error_code ignored;
  fs::remove_all(shots, ignored);
  std::vector<fs::path> taken;
  const auto screenshots = [&](const std::string& moment) {
    for (auto& file : devices.screenshots(shots, moment + "-")) taken.push_back(fs::absolute(file));
  };
  const auto print_screenshots = [&] {
    for (const auto& file : taken) say("screenshot " + file.string());
  };

  auto picked = devices.pick_for_beta(paths);
  if (!picked) {
    screenshots("failed");
    print_screenshots();
    return picked;
  }
  screenshots("before");
  say("alpha picked " + std::to_string(paths.size()) + " file(s) in the file dialog and selected beta; sending");
  auto sent = devices.press_send();
  if (sent) sent = devices.wait_until_sent(120s + std::chrono::seconds(total >> 20));
  screenshots(sent ? "after" : "failed");
  if (sent) say("both windows show the transfers completed");
  VoidResult checked = sent ? check_copies(*originals, devices.beta.default_receive_folder()) : sent;
  print_screenshots();
  return checked;
}

}  // namespace

int main(int argc, char** argv) {
  bool automatic = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (argument == "--auto") {
      automatic = true;
    } else if (argument.starts_with("-")) {
      std::fprintf(stderr, "[demo] unknown option %s\n%s", argv[i], usage_text);
      return 2;
    } else {
      files.emplace_back(argument);
    }
  }
  const char* display = std::getenv("DISPLAY");
  if (!automatic && (display == nullptr || *display == '\0')) {
    complain("no display: run with --auto to use Xvfb");
    return 2;
  }
  if (!automatic && !files.empty()) {
    complain("files are sent only with --auto; on a display, pick them in alpha's window");
    return 2;
  }
  // The windows get a HOME of their own; the display's key stays the user's.
  if (!automatic && std::getenv("XAUTHORITY") == nullptr && std::getenv("HOME") != nullptr) {
    ::setenv("XAUTHORITY", (fs::path(std::getenv("HOME")) / ".Xauthority").c_str(), 1);
  }

  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(handle_signals, signals).detach();

  VoidResult result;
  {
    TwoDevices devices(automatic ? "" : display);
    if (!devices.error().empty()) {
      result = failure(devices.error());
    } else {
      say("local cloud on https://localhost:8443; devices alpha and beta provisioned");
      result = automatic ? run_automatically(devices, files) : run_on_display(devices);
    }
  }
  if (stop_requested) {
    say("stopped");
    return 130;
  }
  if (!result) {
    complain("failed: " + result.error());
    return 1;
  }
  if (automatic) say("all files arrived intact");
  return 0;
}
