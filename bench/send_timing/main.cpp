// Time to a finished file: two devices and the local cloud inside one
// emulated network path (every packet pays the delay: the UDP of the data
// channels and the cloud's TCP, signaling and HTTPS alike), driven through
// the page's commands as the page's send loop drives them: connect_to_peer,
// the wait for "connected", each send_file awaited, disconnect_from_peer.
//
//   bench_send_timing PROFILE [--starts N] [--warm N] [--files N]
//                     (PROFILE: a path of tools/netpath/profiles.tsv, or
//                      loopback for none; defaults: 5 starts, 9 warm runs,
//                      200 files of 10 KiB; --files 0 leaves the burst out)
//
// Rows, each timed from the press (connect_to_peer) to the last send_file's
// answer:
// - connect + 1 KiB as the first Send after the program starts: both device
//   processes started anew for each of --starts samples, the Send pressed as
//   soon as the sender sees its peer online;
// - connect + 1 KiB with the devices running and online (after one run
//   that is not counted), --warm samples;
// - --files files of 10 KiB in one connection, per file after the channel
//   opened.
// Each step of a 1 KiB row is read from what the devices print, every line
// timed as it arrives: the ICE-server fetch on each side (from "creating
// connection to" to "peer connection created for"), the offer's way, the
// answer's, ICE's checks, DTLS, SCTP, start/chunks/"complete" and the
// acknowledgement. Figures are medians in ms and in RTTs of the path.
//
// Enters a private network namespace of its own (needs root), starts the
// local cloud there and tools/netpath with the cloud's port queued; each
// device is this program run again ("--send-timing-device ...").
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/setup.hpp"
#include "commands/dispatcher.hpp"
#include "identity/manager.hpp"
#include "records/signing_key.hpp"
#include "support/fake_shell.hpp"
#include "support/file_contents.hpp"
#include "support/helper_process.hpp"
#include "support/local_cloud.hpp"
#include "support/network_path.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillbay;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* device_flag = "--send-timing-device";
// What a device says to the coordinator starts with this; every other line
// of its output is the product's own.
constexpr std::string_view said = "send-timing: ";

// Where failures of this program go: standard error, which a device
// process first keeps apart from the product's lines.
int failure_fd = 2;

[[noreturn]] void die(const std::string& message) {
  const std::string line = "bench_send_timing: " + message + "\n";
  if (::write(failure_fd, line.data(), line.size()) < 0) std::_Exit(1);
  std::_Exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both processes read the same monotonic clock.
std::int64_t nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point time_point(std::int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// ---------------------------------------------------------------------------
// A device process

class PageEvents {
 public:
  void add(const std::string& name, const json& payload) {
    if (name != "peer-connection-state-changed") return;
    {
      std::lock_guard lock(mutex_);
      states_.push_back({Clock::now(), payload.value("deviceId", "") + " " + payload.value("state", "")});
    }
    changed_.notify_all();
  }
  // The first time at or after `since` that `peer` went to `state`.
  std::optional<Clock::time_point> wait_for(const std::string& peer, const std::string& state, Clock::time_point since,
                                            Clock::duration limit) {
    const std::string wanted = peer + " " + state;
    std::optional<Clock::time_point> found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [at, text] : states_) {
        if (at >= since && text == wanted) {
          found = at;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Clock::time_point, std::string>> states_;
};

// argv: the flag, the cloud's port, the device's id, key id, name and key
// file, the peer's id.
int run_device(int argc, char** argv) {
  if (argc < 8) return 2;
  // The product's failures and warnings are timed like its progress.
  failure_fd = ::dup(2);
  ::dup2(1, 2);
  const std::string authority = std::string("localhost:") + argv[2];
  const DeviceIdentity identity{argv[3], argv[4], argv[5], Platform::linux};
  const std::string peer = argv[7];
  const Endpoints endpoints{"https://" + authority, "wss://" + authority + "/api/v1/signaling",
                            read_file(testing::LocalCloud::dev_ca_file())};
  std::mutex out_mutex;
  auto say = [&out_mutex](const json& message) {
    const std::string line = std::string(said) + message.dump() + "\n";
    std::lock_guard lock(out_mutex);
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
  };
  auto events = std::make_shared<PageEvents>();
  auto shell = std::make_shared<testing::FakeShellHandle>();
  shell->set_emit_hook([events](const std::string& name, const json& payload) -> VoidResult {
    events->add(name, payload);
    return {};
  });
  auto call = [&shell](const std::string& command, json arguments) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = promise->get_future();
    handle_invocation(Invocation{command, std::move(arguments),
                                 [promise](Result<std::string> value) { promise->set_value(std::move(value)); },
                                 shell});
    return answer.get();
  };
  if (auto stored = store_device_identity(*shell, identity, read_file(argv[6])); !stored) die(stored.error());
  if (auto set_up = setup_application(shell, endpoints); !set_up) die(set_up.error());
  const auto online_by = Clock::now() + 120s;
  for (;;) {
    auto list = call("get_online_devices", json::object());
    if (list && list->find(peer) != std::string::npos) break;
    if (Clock::now() > online_by) die(identity.device_name + " did not see its peer online");
    std::this_thread::sleep_for(5ms);
  }
  say({{"ready", nanoseconds(Clock::now())}});

  // One connection a line: {"files": [...]}; the page's loop over them.
  std::string line;
  while (std::getline(std::cin, line)) {
    const json request = json::parse(line);
    json report;
    const auto press = Clock::now();
    report["press"] = nanoseconds(press);
    auto connected = call("connect_to_peer", {{"deviceId", peer}});
    if (!connected) {
      report["error"] = "connect_to_peer: " + connected.error();
      say(report);
      continue;
    }
    // The page waits 15 s; a lossy path may take longer here.
    const auto open = events->wait_for(peer, "connected", press, 60s);
    if (!open) {
      report["error"] = "the connection did not open within 60 s";
      call("disconnect_from_peer", {{"deviceId", peer}});
      say(report);
      continue;
    }
    report["open"] = nanoseconds(*open);
    json sent = json::array();
    for (const auto& file : request.at("files")) {
      auto answer = call("send_file", {{"deviceId", peer}, {"filePath", file}});
      if (!answer) {
        report["error"] = "send_file: " + answer.error();
        break;
      }
      sent.push_back(nanoseconds(Clock::now()));
    }
    report["sent"] = sent;
    if (auto closed = call("disconnect_from_peer", {{"deviceId", peer}}); !closed) {
      report["error"] = "disconnect_from_peer: " + closed.error();
    }
    say(report);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

const bool registered = testing::register_child_mode(device_flag, run_device);

// ---------------------------------------------------------------------------
// The coordinator

struct Line {
  Clock::time_point at;
  std::string text;
};

// A device enrolled with the local cloud, and the file with its key.
struct Enrolled {
  DeviceIdentity identity;
  fs::path key_file;
};

// A device process and its output, each line with the time it came.
class Device {
 public:
  Device(const Enrolled& device, const std::string& peer_id, std::uint16_t port, const fs::path& work)
      : child_(
            {device_flag, std::to_string(port), device.identity.device_id, device.identity.device_key_id,
             device.identity.device_name, device.key_file.string(), peer_id},
            1, [this](const std::string& line) { take(line); }, [this] { ended(); }, {"TMPDIR=" + work.string()}) {}
  ~Device() { child_.kill(); }

  bool wait_ready() { return next_report(180s).has_value(); }

  // Runs the page's loop over `files`; its report, or nothing when the device
  // ended.
  std::optional<json> run(const std::vector<std::string>& files) {
    if (!child_.write_line(json{{"files", files}}.dump())) return std::nullopt;
    return next_report(15min);
  }

  // The first line at or after `since` that starts with `prefix` (after
  // the bracketed component) and contains `part`.
  std::optional<Clock::time_point> first(Clock::time_point since, std::string_view prefix,
                                         std::string_view part = {}) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.at >= since && line.text.starts_with(prefix) && line.text.find(part) != std::string::npos) {
        return line.at;
      }
    }
    return std::nullopt;
  }

  // Waits for such a line.
  std::optional<Clock::time_point> wait_for(Clock::time_point since, std::string_view prefix, std::string_view part,
                                            Clock::duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_) {
        if (line.at >= since && line.text.starts_with(prefix) && line.text.find(part) != std::string::npos) {
          found = line.at;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  void finish() { child_.finish(5s); }

  // What it printed, for a device that failed.
  std::string output() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += "  " + line.text + "\n";
    return text;
  }

 private:
  void take(const std::string& text) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (text.starts_with(said)) {
      reports_.push_back(json::parse(text.substr(said.size())));
    } else {
      lines_.push_back({now, text});
    }
    changed_.notify_all();
  }
  void ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  std::optional<json> next_report(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !reports_.empty() || ended_; }) || reports_.empty()) {
      return std::nullopt;
    }
    json report = std::move(reports_.front());
    reports_.erase(reports_.begin());
    return report;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::vector<json> reports_;
  bool ended_ = false;
  testing::HelperProcess child_;  // last: its output reaches the members above
};

// The steps of one connection with one file, as moments on the sender (a)
// and the receiver (b). Each step runs from the mark before it.
struct Mark {
  const char* step;  // what ends at this mark
  char device;       // 'a' or 'b'
  std::string prefix;
  std::string part;  // text the line holds beside the prefix
};

std::vector<Mark> marks(const std::string& a_id, const std::string& b_id) {
  return {
      {"the command reaches the manager", 'a', "[peer-connection] creating connection to ", b_id},
      {"ICE-server fetch (sender)", 'a', "[peer-connection] peer connection created for ", b_id},
      {"offer made and queued", 'a', "[signaling] queued offer for ", b_id},
      {"offer relayed to the receiver", 'b', "[peer-connection] creating connection to ", a_id},
      {"ICE-server fetch (receiver)", 'b', "[peer-connection] peer connection created for ", a_id},
      {"answer made, relayed and set", 'a', "[peer-connection] " + b_id + " ICE connection state changed: checking",
       ""},
      // "connected" or "completed"
      {"ICE checks", 'a', "[peer-connection] " + b_id + " ICE connection state changed: co", ""},
      {"DTLS handshake", 'a', "[peer-connection] " + b_id + " state changed: connected", ""},
      {"SCTP handshake", 'a', "[peer-connection] data channel opened for ", b_id},
      {"start, chunks, \"complete\" sent", 'a', "[file-transfer] completed outgoing transfer ", b_id},
  };
}

struct Sample {
  bool ok = false;
  std::string error;
  double total_ms = 0;
  // ms of each step; negative where a mark was not seen.
  std::vector<double> steps;
  double channel_at_receiver_ms = -1;  // after the sender's channel opened
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Sample read_sample(const json& report, const Device& a, const Device& b, const std::vector<Mark>& steps) {
  Sample sample;
  if (report.contains("error")) {
    sample.error = report["error"];
    return sample;
  }
  const auto press = time_point(report["press"]);
  const auto done = time_point(report["sent"].back());
  sample.ok = true;
  sample.total_ms = ms_between(press, done);
  std::optional<Clock::time_point> before = press;
  for (const auto& mark : steps) {
    const Device& device = mark.device == 'a' ? a : b;
    auto at = device.first(press, mark.prefix, mark.part);
    if (at && *at > done) at.reset();
    sample.steps.push_back(at && before ? ms_between(*before, *at) : -1);
    before = at;
  }
  sample.steps.push_back(before ? ms_between(*before, done) : -1);  // the acknowledgement
  const auto opened = time_point(report["open"]);
  if (auto arrived = b.first(press, "[peer-connection] received data channel from ")) {
    sample.channel_at_receiver_ms = ms_between(opened, *arrived);
  }
  return sample;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double path_rtt_ms(const std::string& profile) {
  if (profile == "loopback") return 0;
  std::ifstream in(std::string(QUILLBAY_SOURCE_DIR) + "/tools/netpath/profiles.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double rtt = 0;
    if (fields >> name >> rtt && name == profile) return rtt;
  }
  die("no profile " + profile + " in tools/netpath/profiles.tsv");
}

struct Options {
  std::string profile;
  int starts = 5;
  int warm = 9;
  int files = 200;
};

class Run {
 public:
  explicit Run(Options options) : options_(std::move(options)), rtt_ms_(path_rtt_ms(options_.profile)) {}

  int main() {
    if (!cloud_.error().empty()) die("could not start the local cloud: " + cloud_.error());
    std::optional<testing::NetworkPath> path;
    if (options_.profile != "loopback") {
      path.emplace(options_.profile, std::vector<std::string>{"--tcp-port", std::to_string(cloud_.port())});
      if (!path->error().empty()) die(path->error());
    }
    alpha_ = enroll("alpha");
    beta_ = enroll("beta");
    one_file_ = (work_ / "note-1k.bin").string();
    if (auto written = testing::write_random_file(one_file_, 1024, 1); !written) die(written.error());
    for (int i = 0; i < options_.files; ++i) {
      const fs::path file = work_ / ("page-" + std::to_string(i) + ".bin");
      if (auto written = testing::write_random_file(file, 10 * 1024, 100 + i); !written) die(written.error());
      burst_files_.push_back(file.string());
    }
    std::printf("send timing: %s (RTT %.0f ms), %d starts, %d warm runs, %d files of 10 KiB\n",
                options_.profile.c_str(), rtt_ms_, options_.starts, options_.warm, options_.files);
    std::fflush(stdout);

    std::vector<Sample> first_sends;
    for (int i = 0; i < options_.starts; ++i) {
      auto [a, b] = start_pair();
      first_sends.push_back(one_file(*a, *b));
      stop_pair(a, b);
    }
    std::vector<Sample> warm;
    std::optional<double> per_file_ms;
    std::vector<double> file_ms;
    {
      auto [a, b] = start_pair();
      one_file(*a, *b);  // not counted
      for (int i = 0; i < options_.warm; ++i) warm.push_back(one_file(*a, *b));
      if (options_.files > 0) burst(*a, *b, per_file_ms, file_ms);
      stop_pair(a, b);
    }
    print(first_sends, warm, per_file_ms, file_ms);
    if (path) {
      if (auto stats = path->stats()) {
        std::printf("netpath: passed %llu, dropped %llu, overflowed %llu\n",
                    static_cast<unsigned long long>(stats->passed), static_cast<unsigned long long>(stats->dropped),
                    static_cast<unsigned long long>(stats->overflowed));
      }
    }
    std::fflush(stdout);
    return 0;
  }

 private:
  Enrolled enroll(const std::string& name) {
    auto key = Ed25519PrivateKey::generate();
    if (!key) die(key.error());
    Enrolled device{{"device-" + name, "key-" + name, name, Platform::linux}, work_ / (name + ".pem")};
    std::ofstream(device.key_file) << key->to_pkcs8_pem();
    if (auto done = cloud_.enroll(device.identity, key->public_key()); !done) die(done.error());
    return device;
  }

  // The receiver first, so that the sender is the one just started: its
  // Send is pressed as soon as it sees the receiver online.
  std::pair<std::unique_ptr<Device>, std::unique_ptr<Device>> start_pair() {
    auto b = std::make_unique<Device>(beta_, alpha_.identity.device_id, cloud_.port(), work_.path());
    auto a = std::make_unique<Device>(alpha_, beta_.identity.device_id, cloud_.port(), work_.path());
    if (!b->wait_ready() || !a->wait_ready()) {
      die("a device did not get ready; the receiver printed\n" + b->output() + "and the sender\n" + a->output());
    }
    return {std::move(a), std::move(b)};
  }

  void stop_pair(std::unique_ptr<Device>& a, std::unique_ptr<Device>& b) {
    a->finish();
    b->finish();
    a.reset();
    b.reset();
    for (const auto* device : {&alpha_, &beta_}) {
      if (auto gone = cloud_.wait_until_online(device->identity.device_id, false, 30s); !gone) die(gone.error());
    }
  }

  // One connection with one file; then waits until the receiver has let the
  // session go, so that the next offer finds no session there.
  Sample one_file(Device& a, Device& b) {
    const auto since = Clock::now();
    auto report = a.run({one_file_});
    if (!report) die("the sending device ended");
    Sample sample = read_sample(*report, a, b, marks(alpha_.identity.device_id, beta_.identity.device_id));
    b.wait_for(since, "[peer-connection] removed closed session for ", alpha_.identity.device_id, 30s);
    if (!sample.ok) std::printf("  a run failed: %s\n", sample.error.c_str());
    return sample;
  }

  void burst(Device& a, Device& b, std::optional<double>& per_file_ms, std::vector<double>& file_ms) {
    const auto since = Clock::now();
    auto report = a.run(burst_files_);
    if (!report) die("the sending device ended");
    b.wait_for(since, "[peer-connection] removed closed session for ", alpha_.identity.device_id, 30s);
    if (report->contains("error")) {
      std::printf("  the burst failed: %s\n", (*report)["error"].get<std::string>().c_str());
      return;
    }
    auto before = time_point((*report)["open"]);
    const auto opened = before;
    for (const auto& sent : (*report)["sent"]) {
      file_ms.push_back(ms_between(before, time_point(sent)));
      before = time_point(sent);
    }
    per_file_ms = ms_between(opened, before) / static_cast<double>(file_ms.size());
  }

  std::string in_rtt(double ms) const {
    if (ms < 0) return "-";
    char text[64];
    if (rtt_ms_ > 0) {
      std::snprintf(text, sizeof text, "%.0f ms = %.2f RTT", ms, ms / rtt_ms_);
    } else {
      std::snprintf(text, sizeof text, "%.1f ms", ms);
    }
    return text;
  }

  void print(const std::vector<Sample>& first_sends, const std::vector<Sample>& warm,
             const std::optional<double>& per_file_ms, const std::vector<double>& file_ms) const {
    const auto step_names = marks("", "");
    auto column = [](const std::vector<Sample>& samples, std::size_t step) {
      std::vector<double> values;
      for (const auto& s : samples) {
        if (s.ok && step < s.steps.size() && s.steps[step] >= 0) values.push_back(s.steps[step]);
      }
      return median(values);
    };
    auto totals = [](const std::vector<Sample>& samples) {
      std::vector<double> values;
      for (const auto& s : samples) {
        if (s.ok) values.push_back(s.total_ms);
      }
      return values;
    };
    auto failed = [](const std::vector<Sample>& samples) {
      return std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return !s.ok; });
    };
    std::printf("\n== %s: connect + send_file of 1 KiB, medians (RTT %.0f ms)\n", options_.profile.c_str(), rtt_ms_);
    std::printf("| %-34s | %-22s | %-22s |\n", "step", "first Send after start", "devices running");
    for (std::size_t i = 0; i <= step_names.size(); ++i) {
      const char* name = i < step_names.size() ? step_names[i].step : "\"complete\" there, acknowledged";
      std::printf("| %-34s | %-22s | %-22s |\n", name, in_rtt(column(first_sends, i)).c_str(),
                  in_rtt(column(warm, i)).c_str());
    }
    auto receiver_channel = [](const std::vector<Sample>& samples) {
      std::vector<double> values;
      for (const auto& s : samples) {
        if (s.ok && s.channel_at_receiver_ms >= 0) values.push_back(s.channel_at_receiver_ms);
      }
      return median(values);
    };
    std::printf("| %-34s | %-22s | %-22s |\n", "(channel at the receiver, after)",
                in_rtt(receiver_channel(first_sends)).c_str(), in_rtt(receiver_channel(warm)).c_str());
    const auto first_totals = totals(first_sends);
    const auto warm_totals = totals(warm);
    std::printf("| %-34s | %-22s | %-22s |\n", "connect + 1 KiB", in_rtt(median(first_totals)).c_str(),
                in_rtt(median(warm_totals)).c_str());
    std::printf("| %-34s | %-22s | %-22s |\n", "  max",
                in_rtt(first_totals.empty() ? -1 : *std::max_element(first_totals.begin(), first_totals.end())).c_str(),
                in_rtt(warm_totals.empty() ? -1 : *std::max_element(warm_totals.begin(), warm_totals.end())).c_str());
    std::printf("| %-34s | %-22zu | %-22zu |\n", "runs", first_sends.size(), warm.size());
    std::printf("| %-34s | %-22ld | %-22ld |\n", "  failed", static_cast<long>(failed(first_sends)),
                static_cast<long>(failed(warm)));
    if (per_file_ms) {
      std::printf("%zu files of 10 KiB in one connection: %s a file after the channel opened (median %s)\n",
                  file_ms.size(), in_rtt(*per_file_ms).c_str(), in_rtt(median(file_ms)).c_str());
    }
    // One line for bench/first_file's table.
    std::printf(
        "summary|%s|%s|%s|%s|%s|%s\n", options_.profile.c_str(), in_rtt(median(first_totals)).c_str(),
        in_rtt(median(warm_totals)).c_str(),
        in_rtt(warm_totals.empty() ? -1 : *std::max_element(warm_totals.begin(), warm_totals.end())).c_str(),
        per_file_ms ? in_rtt(*per_file_ms).c_str() : "-",
        (std::to_string(failed(first_sends) + failed(warm)) + " of " + std::to_string(first_sends.size() + warm.size()))
            .c_str());
  }

  Options options_;
  double rtt_ms_;
  testing::TempDir work_;
  testing::LocalCloud cloud_;
  Enrolled alpha_;
  Enrolled beta_;
  std::string one_file_;
  std::vector<std::string> burst_files_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = testing::run_child_mode(argc, argv)) return *status;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--starts" || arg == "--warm" || arg == "--files") && i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      (arg == "--starts" ? options.starts : arg == "--warm" ? options.warm : options.files) = value;
    } else if (options.profile.empty() && !arg.starts_with("--")) {
      options.profile = arg;
    } else {
      options.profile.clear();
      break;
    }
  }
  if (options.profile.empty() || options.starts < 0 || options.warm < 0 || options.files < 0) {
    die("usage: bench_send_timing PROFILE|loopback [--starts N] [--warm N] [--files N]");
  }
  if (const std::string problem = testing::enter_private_network(); !problem.empty()) die(problem);
  return Run(std::move(options)).main();
}
