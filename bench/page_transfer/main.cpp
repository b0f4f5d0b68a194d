// One file between two windows through the page: alpha picks it in the file
// dialog, selects beta and presses Send; timed from that press to
// "Completed" on both device buttons, as each page records it, and from the
// moment alpha shows "Sending" (the transfer has started: the connection is
// open and send_file runs) to the same end. Beside bench_peer_transfer
// (send_file through the commands, the connection opened before) the second
// shows what the user interface path costs the transfer.
//
//   bench_page_transfer [MiB]      (default 1024)
//
// Runs the cast of the end-to-end tests: the local cloud on the built-in
// endpoint and two windows under Xvfb, so it needs a private network
// namespace whose only address is 127.0.0.1 (tools/demo/private-network, as
// bench/run does).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/two_devices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillbay::testing;
using nlohmann::json;

// Wall-clock milliseconds (the one clock both pages share): alpha's press of
// Send, and the first moment each page shows "Sending …" and "Completed".
constexpr const char* record_times = R"js(
window.times = {};
const send = document.querySelector('.main-application__send-button');
send?.addEventListener('click', () => { window.times.pressed ??= Date.now(); }, { capture: true });
new MutationObserver(() => {
  const status = document.querySelector('.peer-transfer__status span');
  if (status && status.textContent.startsWith('Sending')) window.times.sending ??= Date.now();
  if (status && status.textContent === 'Completed') window.times.completed ??= Date.now();
}).observe(document.body, { subtree: true, childList: true, characterData: true });
)js";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_page_transfer: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

double milliseconds(DeviceWindow& device, const char* moment) {
  auto times = device.run("return window.times;");
  if (!times || !(*times)[moment].is_number()) die(device.name() + " recorded no time for " + moment);
  return (*times)[moment].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;
  TwoDevices devices;
  if (!devices.error().empty()) die(devices.error());
  const fs::path source = outbox(devices.alpha) / "payload.bin";
  fs::create_directories(source.parent_path());
  if (auto written = write_random_file(source, size, 1); !written) die(written.error());
  auto digest = sha256_of_file(source);
  if (!digest) die(digest.error());

  if (auto opened = devices.open_windows(); !opened) die(opened.error());
  if (auto picked = devices.pick_for_beta({source}); !picked) die(picked.error());
  for (auto* device : {&devices.alpha, &devices.beta}) {
    if (auto recording = device->run(record_times); !recording) die(recording.error());
  }
  if (auto pressed = devices.press_send(); !pressed) die(pressed.error());
  if (auto sent = devices.wait_until_sent(120s + std::chrono::seconds(mib)); !sent) die(sent.error());

  const double pressed = milliseconds(devices.alpha, "pressed");
  const double sending = milliseconds(devices.alpha, "sending");
  const double done = std::max(milliseconds(devices.alpha, "completed"), milliseconds(devices.beta, "completed"));
  const double seconds = (done - pressed) / 1000.0;
  const double transfer_seconds = (done - sending) / 1000.0;
  const fs::path copy = devices.beta.default_receive_folder() / "payload.bin";
  std::error_code error;
  const bool intact = fs::file_size(copy, error) == size && !error && sha256_of_file(copy) == digest;
  std::printf("page transfer: %llu MiB through the page of two windows, from Send to \"Completed\" on both\n",
              static_cast<unsigned long long>(mib));
  std::printf("  throughput %.1f MB/s (%.2f s); received copy %s\n", static_cast<double>(size) / 1e6 / seconds, seconds,
              intact ? "intact" : "DIFFERS");
  std::printf("  transfer   %.1f MB/s (%.2f s from \"Sending\" to \"Completed\" on both)\n",
              static_cast<double>(size) / 1e6 / transfer_seconds, transfer_seconds);
  std::fflush(stdout);
  return intact ? 0 : 1;
}
