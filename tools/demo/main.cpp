// demo: the main job without a window. Starts the local cloud on free ports
// of 127.0.0.1 and two devices, "alpha" and "beta", in this process, each
// with its own temporary profile and an in-memory credential store. Alpha
// connects to beta and sends files through the page commands, as the page
// would; beta's received copies are checked byte for byte.
//
//   demo [FILE...]
//
// Without files it sends generated files of 1 KiB, 1 MiB and 64 MiB. Exits 0
// only when every file arrived intact. WebRTC must see no address but
// loopback, so it runs inside a private network namespace (scripts/demo).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "application/setup.hpp"
#include "base/result.hpp"
#include "cloud_control/local_cloud_process.hpp"
#include "commands/dispatcher.hpp"
#include "demo/say.hpp"
#include "http/built_in.hpp"
#include "identity/manager.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell_handle.hpp"
#include "records/records.hpp"
#include "records/signing_key.hpp"
#include "support/file_contents.hpp"
#include "support/private_network.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillbay::failure;
using quillbay::Result;
using quillbay::VoidResult;
using quillbay::testing::non_loopback_address;
using quillbay::testing::sha256_of_file;
using quillbay::testing::write_random_file;
using Clock = std::chrono::steady_clock;

constexpr const char* usage_text =
    "usage: demo [FILE...]\n"
    "Sends the files (by default generated files of 1 KiB, 1 MiB and 64 MiB) from device alpha\n"
    "to device beta through a local cloud, and checks what beta received. Run it inside a\n"
    "private network namespace (scripts/demo does).\n";

// How long wait_until_online keeps polling get_online_devices for one direction before it gives
// up; the failure message reports it in whole seconds.
constexpr auto online_timeout = 20s;
// The page waits as long for a new connection.
constexpr auto connected_timeout = 15s;
// The default bound in call for a command's answer; send_file passes its own bound, which grows
// with the file's size.
constexpr auto command_timeout = 30s;
// How long to wait for a page event once the command that causes it has answered: beta's completed
// transfer, and beta's view of the closed connection.
constexpr auto event_timeout = 10s;

// Reads errno when called, so it must come straight after the failing call (here mkdtemp) and
// before anything else can change errno.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// ---------------------------------------------------------------------------
// Files

// A private folder under the system's temporary folder, removed with the object.
class TemporaryFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so on success the pattern string
  // holds the name of the created folder; on failure path_ stays empty, and main checks for that.
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillbay-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryFolder() { remove(); }
  // Clearing path_ makes a second call, such as the destructor's after main's explicit remove, do
  // nothing; errors from remove_all are ignored.
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }
  // With copying deleted, only one object can ever remove a given folder.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The regular files directly inside `folder`.
std::set<std::string> file_names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// ---------------------------------------------------------------------------
// The local cloud, a child process stopped by its process id

class LocalCloud {
 public:
  // Port 0 for both the HTTPS and the control port lets the cloud pick free ports, read back later
  // through port() and control_port(); the certificates come from the build folder, and the state
  // file lies in the work folder that main removes.
  VoidResult start(const fs::path& state_file) {
    const fs::path certs = fs::path(QUILLBAY_BINARY_DIR) / "certs";
    return process_.start({"--cert", (certs / "localhost.pem").string(), "--key",
                           (certs / "localhost-key.pem").string(), "--port", "0", "--control-port", "0", "--state",
                           state_file.string()});
  }

  void stop() { process_.stop(); }

  pid_t pid() const { return process_.pid(); }

  // Both URLs use the HTTPS port the process reports, the signaling one as wss under
  // /api/v1/signaling; extra_roots is the PEM text of the dev CA that run reads and passes in.
  quillbay::Endpoints endpoints(std::string extra_roots) const {
    const std::string authority = "localhost:" + std::to_string(process_.port());
    return quillbay::Endpoints{"https://" + authority, "wss://" + authority + "/api/v1/signaling",
                               std::move(extra_roots)};
  }

  // Adds a device to the cloud's table through the control endpoint.
  VoidResult enroll(const quillbay::DeviceIdentity& identity, const quillbay::Ed25519PrivateKey::PublicKey& key) {
    // Transport errors are passed on as they are; a reply with a status outside 200 to 299 fails,
    // and its body is quoted.
    auto body = quillbay::local_cloud::enrollment(identity, key, "demo");
    auto answer = quillbay::local_cloud::control_request(process_.control_port(), "POST", "/devices", body.dump());
    if (!answer) return failure(answer.error());
    if (answer->status < 200 || answer->status > 299) {
      return failure("the local cloud refused the enrollment (" + std::to_string(answer->status) +
                     "): " + answer->body);
    }
    return {};
  }

 private:
  quillbay::local_cloud::Process process_;
};

// ---------------------------------------------------------------------------
// The two devices

class MemoryCredentialStore : public quillbay::CredentialStore {
 public:
  // A missing (service, user) pair gives an error with its flag set to true and the text "no such
  // entry", the same one delete_secret gives.
  quillbay::CredentialResult<std::string> get_secret(const std::string& service, const std::string& user) override {
    std::lock_guard lock(mutex_);
    auto found = secrets_.find({service, user});
    if (found == secrets_.end()) return std::unexpected(quillbay::CredentialError{true, "no such entry"});
    return found->second;
  }
  quillbay::CredentialResult<void> set_secret(const std::string& service, const std::string& user,
                                              const std::string& secret) override {
    // Every access takes the mutex, since the store may be called from the runtime's threads as
    // well as the main one.
    std::lock_guard lock(mutex_);
    // Writing to an existing pair replaces its secret.
    secrets_[{service, user}] = secret;
    return {};
  }
  quillbay::CredentialResult<void> delete_secret(const std::string& service, const std::string& user) override {
    std::lock_guard lock(mutex_);
    // erase returns 0 when the pair was absent, which is reported as not found rather than as
    // success.
    if (secrets_.erase({service, user}) == 0) {
      return std::unexpected(quillbay::CredentialError{true, "no such entry"});
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

// One emit from a shell, tagged with the shell's name so that waiters can tell alpha's events from
// beta's.
struct PageEvent {
  std::string device;  // "alpha" or "beta"
  std::string name;
  nlohmann::ordered_json payload;
};

// Every page event of both devices, in arrival order, for waiting on.
class EventLog {
 public:
  // The event is appended under the lock and waiters are woken after it is released, so each one
  // can take the lock at once and rescan.
  void add(PageEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  // The first event from `start` on that matches, waiting up to `timeout`.
  std::optional<PageEvent> wait_for(const std::function<bool(const PageEvent&)>& match, Clock::duration timeout,
                                    std::size_t start = 0) {
    // The predicate runs once before any sleeping, so an event logged before this call is found at
    // once; on each wake it rescans from start, returns a copy of the first match, and returns
    // nothing when the timeout passes. Passing start = log.size(), taken before a command, skips
    // older events such as an earlier connection state.
    std::unique_lock lock(mutex_);
    std::optional<PageEvent> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = start; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Used as a mark: the index the next event will get.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PageEvent> events_;
};

// Prints the page events briefly: connection changes, transfer starts and
// ends, and progress in quarters.
class EventPrinter {
 public:
  void print(const PageEvent& event) {
    const auto& p = event.payload;
    const std::string who = event.device + ": ";
    if (event.name == "peer-connection-state-changed") {
      say(who + "peer " + name_of(p.value("deviceId", "")) + " " + p.value("state", ""));
    } else if (event.name == "file-transfer-started") {
      say(who + (outgoing(p) ? "sending " : "receiving ") + p.value("fileName", "") + " (" +
          std::to_string(p.value("totalBytes", std::uint64_t{0})) + " bytes)");
    } else if (event.name == "file-transfer-progress") {
      auto total = p.value("totalBytes", std::uint64_t{0});
      auto done = p.value("transferredBytes", std::uint64_t{0});
      // Only progress strictly between 0 and total is shown, so 100% is left to the completed
      // event and a zero total never divides.
      if (total == 0 || done >= total) return;
      // Example: total 64 MiB (67108864) and done 20 MiB (20971520) give 83886080 / 67108864 = 1,
      // shown as 25%.
      int quarter = static_cast<int>(done * 4 / total);
      std::lock_guard lock(mutex_);
      // Keyed by device plus transfer id, since both sides report the same transfer; a new key
      // starts at 0, so 0% is never printed and each quarter is printed at most once.
      int& shown = quarters_[event.device + p.value("transferId", "")];
      if (quarter > shown) {
        shown = quarter;
        say(who + (outgoing(p) ? "sent " : "received ") + std::to_string(quarter * 25) + "%");
      }
    } else if (event.name == "file-transfer-completed") {
      say(who + (outgoing(p) ? "sent " : "received ") + p.value("fileName", ""));
    } else if (event.name == "file-transfer-failed") {
      // The file name is put into the message only when the payload holds it as a string.
      const auto& name = p["fileName"];
      complain(who + "transfer " + (name.is_string() ? "of " + name.get<std::string>() + " " : std::string()) +
               "failed: " + p.value("message", ""));
    }
  }

  void name_device(const std::string& device_id, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_[device_id] = name;
  }

 private:
  // Any direction other than "outgoing", or none at all, counts as incoming.
  static bool outgoing(const nlohmann::ordered_json& p) { return p.value("direction", "") == "outgoing"; }
  // Falls back to the raw id for a device never passed to name_device.
  std::string name_of(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    auto found = names_.find(device_id);
    return found == names_.end() ? device_id : found->second;
  }

  std::mutex mutex_;
  std::map<std::string, int> quarters_;
  std::map<std::string, std::string> names_;
};

// One device's shell: folders under its own profile root, an in-memory
// credential store, and page events into the shared log.
class DemoShell : public quillbay::ShellHandle {
 public:
  // log and printer are held by reference, so they must outlive the shell; run keeps them static
  // for that reason.
  DemoShell(std::string name, fs::path root, EventLog& log, EventPrinter& printer)
      : name_(std::move(name)), root_(std::move(root)), log_(log), printer_(printer) {}

  // All three folders lie under the device's root, work/alpha or work/beta, so main's removal of
  // the work folder takes them with it.
  Result<fs::path> app_data_dir() const override { return root_ / "data" / "com.quillbay"; }
  Result<fs::path> app_config_dir() const override { return root_ / "config" / "com.quillbay"; }
  Result<fs::path> download_dir() const override { return root_ / "Downloads"; }
  // The event is printed before it is logged, so a waiter woken by the log finds its line already
  // on the screen; emit always reports success.
  VoidResult emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    PageEvent page{name_, event, payload};
    printer_.print(page);
    log_.add(std::move(page));
    return {};
  }
  quillbay::CredentialStore& credential_store() override { return store_; }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  fs::path root_;
  EventLog& log_;
  EventPrinter& printer_;
  MemoryCredentialStore store_;
};

struct Device {
  std::shared_ptr<DemoShell> shell;
  quillbay::DeviceIdentity identity;
};

// Gives the device an identity, enrolls it with the cloud and runs the
// application's setup against the cloud's endpoints.
Result<Device> start_device(const std::string& name, const fs::path& root, LocalCloud& cloud,
                            const quillbay::Endpoints& endpoints, EventLog& log, EventPrinter& printer) {
  // The shell is shared because setup_application and each Invocation take it too.
  Device device;
  device.shell = std::make_shared<DemoShell>(name, root, log, printer);
  auto key = quillbay::Ed25519PrivateKey::generate();
  if (!key) return failure(key.error());
  boost::uuids::random_generator uuid;
  // Two fresh random UUIDs, the device's name and the Linux platform.
  device.identity = {boost::uuids::to_string(uuid()), boost::uuids::to_string(uuid()), name, quillbay::Platform::linux};
  // The public key is enrolled with the cloud before the identity and its private key are stored
  // in the shell's credential store, and both happen before setup_application, which is handed
  // that shell.
  if (auto enrolled = cloud.enroll(device.identity, key->public_key()); !enrolled) return failure(enrolled.error());
  auto stored = quillbay::store_device_identity(*device.shell, device.identity, key->to_pkcs8_pem());
  if (!stored) return failure(stored.error());
  // Named before setup so that connection events from this device's peers print "alpha" or "beta"
  // instead of an id.
  printer.name_device(device.identity.device_id, name);
  if (auto set_up = quillbay::setup_application(device.shell, endpoints); !set_up) return failure(set_up.error());
  return device;
}

// One page command through the dispatcher; its answer's JSON text.
Result<std::string> call(const Device& device, const std::string& command, nlohmann::json arguments,
                         Clock::duration timeout = command_timeout) {
  // The promise is shared with the callback, so it stays alive if the callback runs after call has
  // timed out and returned.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  quillbay::Invocation invocation{command, std::move(arguments),
                                  [promise](Result<std::string> value) { promise->set_value(std::move(value)); },
                                  device.shell};
  // A false return from dispatch_command is reported as an unknown command, and nothing is
  // awaited.
  if (!quillbay::dispatch_command(std::move(invocation))) return failure("unknown command " + command);
  // On timeout the answer is abandoned; a later callback still sets the value on the surviving
  // promise.
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return failure(command + " did not answer within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
  }
  return answer.get();
}

// Polls every 50 ms until the peer's device id appears in the array; an answer that is not an
// array, or that lacks the peer, only retries, while a failed call ends the wait at once. On
// timeout it adds the signaling state and the last answer to the message.
VoidResult wait_until_online(const Device& device, const Device& peer) {
  const auto deadline = Clock::now() + online_timeout;
  std::string last = "(no answer)";
  while (Clock::now() < deadline) {
    auto answer = call(device, "get_online_devices", nlohmann::json::object());
    if (!answer) return failure(device.shell->name() + ": get_online_devices failed: " + answer.error());
    auto list = nlohmann::json::parse(*answer, nullptr, false);
    if (list.is_array()) {
      for (const auto& entry : list) {
        if (entry.is_object() && entry.value("deviceId", "") == peer.identity.device_id) return {};
      }
    }
    last = *answer;
    std::this_thread::sleep_for(50ms);
  }
  auto state = call(device, "get_signaling_state", nlohmann::json::object());
  return failure(device.shell->name() + " did not see " + peer.shell->name() + " online within " +
                 std::to_string(online_timeout.count()) + " s (signaling state " + (state ? *state : state.error()) +
                 ", online devices " + last + ")");
}

// Matches on all four: the emitting device's name, the event name, the peer's device id, and the
// state text.
bool is_connection_event(const PageEvent& event, const Device& device, const Device& peer, std::string_view state) {
  return event.device == device.shell->name() && event.name == "peer-connection-state-changed" &&
         event.payload.value("deviceId", "") == peer.identity.device_id && event.payload.value("state", "") == state;
}

// Size and SHA-256 are taken before sending and compared with beta's copy afterwards.
struct Outgoing {
  fs::path path;
  std::string sha256;
  std::uint64_t size = 0;
};

// Sends each file and checks beta's copy; stops at the first failure.
VoidResult send_and_check(const Device& alpha, const Device& beta, const std::vector<Outgoing>& files,
                          const fs::path& receive_folder, EventLog& log) {
  for (const auto& file : files) {
    // A snapshot of the receive folder taken before the send, so the new file is found by
    // difference, whatever name beta gave it.
    const auto before = file_names_in(receive_folder);
    // Generous for slow builds: a minute plus a second per MiB.
    const auto timeout = 60s + std::chrono::seconds(file.size >> 20);
    auto sent =
        call(alpha, "send_file", {{"deviceId", beta.identity.device_id}, {"filePath", file.path.string()}}, timeout);
    if (!sent) return failure("send_file " + file.path.string() + " failed: " + sent.error());
    // The answer must be a JSON string, which is taken as the transfer id used to match beta's
    // events.
    auto transfer_id = nlohmann::json::parse(*sent, nullptr, false);
    if (!transfer_id.is_string()) return failure("send_file answered no transfer id: " + *sent);
    const std::string id = transfer_id.get<std::string>();

    // The receiver publishes "completed" before it acknowledges; the bridge
    // may hand it on a moment after the sender's answer.
    auto completed = log.wait_for(
        [&](const PageEvent& event) {
          return event.device == beta.shell->name() && event.name == "file-transfer-completed" &&
                 event.payload.value("transferId", "") == id;
        },
        event_timeout);
    if (!completed) return failure("beta reported no completed transfer " + id + " for " + file.path.string());

    std::vector<std::string> added;
    for (const auto& name : file_names_in(receive_folder)) {
      if (!before.contains(name)) added.push_back(name);
    }
    // Exactly one new name is required; zero, or more than one, fails and lists what was found.
    if (added.size() != 1) {
      std::string names;
      for (const auto& name : added) names += " " + name;
      return failure("expected one new file in beta's receive folder for " + file.path.string() + ", found " +
                     std::to_string(added.size()) + ":" + names);
    }
    const fs::path received = receive_folder / added.front();
    std::error_code error;
    const auto received_size = fs::file_size(received, error);
    if (error) return failure("could not read the size of " + received.string() + ": " + error.message());
    auto digest = sha256_of_file(received);
    if (!digest) return failure(digest.error());
    // Both the size and the SHA-256 must match; the message gives both values on each side.
    if (received_size != file.size || *digest != file.sha256) {
      return failure(received.string() + " differs from " + file.path.string() + ": " + std::to_string(received_size) +
                     " bytes, SHA-256 " + *digest + "; expected " + std::to_string(file.size) + " bytes, SHA-256 " +
                     file.sha256);
    }
    say("checked " + received.filename().string() + ": " + std::to_string(received_size) + " bytes, SHA-256 " +
        *digest);
  }
  return {};
}

// Without arguments it writes three files into the outbox with sizes 1024, 1048576 and 67108864
// and seeds 1, 2 and 3; otherwise each argument must be a regular file and is made absolute, since
// send_file receives the path as text. Every size and digest is computed before any file is sent.
Result<std::vector<Outgoing>> prepare_files(const std::vector<std::string>& arguments, const fs::path& folder) {
  std::vector<fs::path> paths;
  if (arguments.empty()) {
    const std::pair<const char*, std::uint64_t> generated[] = {
        {"demo-1KiB.bin", 1ull << 10}, {"demo-1MiB.bin", 1ull << 20}, {"demo-64MiB.bin", 64ull << 20}};
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return failure("could not create " + folder.string() + ": " + error.message());
    std::uint64_t seed = 1;
    for (const auto& [name, size] : generated) {
      auto path = folder / name;
      if (auto written = write_random_file(path, size, seed++); !written) return failure(written.error());
      paths.push_back(std::move(path));
    }
  } else {
    for (const auto& argument : arguments) {
      std::error_code error;
      auto path = fs::absolute(argument, error);
      if (error || !fs::is_regular_file(path, error)) return failure(argument + " is not a regular file");
      paths.push_back(std::move(path));
    }
  }
  std::vector<Outgoing> out;
  for (auto& path : paths) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (error) return failure("could not read the size of " + path.string() + ": " + error.message());
    auto digest = sha256_of_file(path);
    if (!digest) return failure(digest.error());
    out.push_back(Outgoing{std::move(path), std::move(*digest), size});
  }
  return out;
}

// Reads the whole file unchanged, in binary mode.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("could not open " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// The whole run; the cloud and the folders are the caller's, so that they
// are cleaned up however this ends.
VoidResult run(const std::vector<std::string>& arguments, const fs::path& work, LocalCloud& cloud) {
  // An empty result means no address other than loopback was found; this is checked before
  // anything is started.
  if (auto address = non_loopback_address(); !address.empty()) {
    return failure("this network namespace has the address " + address +
                   "; run the demo inside a private network namespace with only loopback "
                   "(scripts/demo does: unshare -n, then ip link set lo up)");
  }

  // Files are prepared before the cloud starts, so a bad argument fails without starting a
  // process.
  auto files = prepare_files(arguments, work / "outbox");
  if (!files) return failure(files.error());

  if (auto started = cloud.start(work / "cloud-state.json"); !started) {
    return failure("could not start the local cloud: " + started.error());
  }
  say("local cloud running as process " + std::to_string(cloud.pid()));
  auto roots = read_text(fs::path(QUILLBAY_BINARY_DIR) / "certs" / "dev-ca.pem");
  if (!roots) return failure(roots.error());
  // The dev CA's PEM text becomes the extra roots for both devices.
  const auto endpoints = cloud.endpoints(std::move(*roots));

  // Both live until the process ends: their tasks run on the shared runtime.
  static EventLog log;
  static EventPrinter printer;
  // Both devices share one cloud, endpoint set, log and printer; each is enrolled during its own
  // start.
  auto alpha = start_device("alpha", work / "alpha", cloud, endpoints, log, printer);
  if (!alpha) return failure("could not start device alpha: " + alpha.error());
  auto beta = start_device("beta", work / "beta", cloud, endpoints, log, printer);
  if (!beta) return failure("could not start device beta: " + beta.error());

  // Each direction is checked, since each device learns of the other through its own signaling
  // session.
  if (auto online = wait_until_online(*alpha, *beta); !online) return online;
  if (auto online = wait_until_online(*beta, *alpha); !online) return online;
  say("alpha and beta are online");

  // The folder comes from beta's own command, so the folder checked is the one beta writes into.
  auto receive_folder = call(*beta, "get_receive_directory", nlohmann::json::object());
  if (!receive_folder) return failure("get_receive_directory failed: " + receive_folder.error());
  const auto folder_text = nlohmann::json::parse(*receive_folder, nullptr, false);
  if (!folder_text.is_string()) return failure("get_receive_directory answered no path: " + *receive_folder);
  const fs::path received_in = folder_text.get<std::string>();

  // Taken before connect_to_peer so only a "connected" event logged after the request counts.
  const std::size_t mark = log.size();
  if (auto connected = call(*alpha, "connect_to_peer", {{"deviceId", beta->identity.device_id}}); !connected) {
    return failure("connect_to_peer failed: " + connected.error());
  }
  auto open =
      log.wait_for([&](const PageEvent& event) { return is_connection_event(event, *alpha, *beta, "connected"); },
                   connected_timeout, mark);
  if (!open) {
    return failure("alpha's connection to beta did not open within " + std::to_string(connected_timeout.count()) +
                   " s");
  }

  // The result is kept instead of returned, so the connection is still closed after a failed send.
  auto sent = send_and_check(*alpha, *beta, *files, received_in, log);

  // Closed after the last file or after a failure, as the page does.
  const std::size_t before_close = log.size();
  auto disconnected = call(*alpha, "disconnect_from_peer", {{"deviceId", beta->identity.device_id}});
  // A send failure is reported ahead of any disconnect failure.
  if (!sent) return sent;
  if (!disconnected) return failure("disconnect_from_peer failed: " + disconnected.error());
  auto closed =
      log.wait_for([&](const PageEvent& event) { return is_connection_event(event, *beta, *alpha, "disconnected"); },
                   event_timeout, before_close);
  if (!closed) return failure("beta did not see the connection close");

  // After the connection closes, a name starting with "." in the receive folder is taken to be a
  // leftover temporary file.
  for (const auto& name : file_names_in(received_in)) {
    if (name.starts_with(".")) return failure("a temporary file was left in beta's receive folder: " + name);
  }
  return {};
}

}  // namespace

// "--help" or "-h" prints the usage and exits 0; any other argument starting with "-", "-" alone
// included, exits 2; every other argument is a file to send.
int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (argument.starts_with("-")) {
      std::fprintf(stderr, "[demo] unknown option %s\n%s", argv[i], usage_text);
      return 2;
    }
    arguments.emplace_back(argument);
  }

  // Declared outside the block, so the outcome survives the removal of the cloud and the work
  // folder.
  VoidResult result;
  {
    TemporaryFolder work;
    // An empty path means mkdtemp failed, and errno still holds its error.
    if (work.path().empty()) {
      complain(errno_text("could not create a temporary folder"));
      return 1;
    }
    LocalCloud cloud;
    result = run(arguments, work.path(), cloud);
    // What the devices print once their cloud is gone (lost signaling
    // sessions, reconnect attempts) is no part of the outcome.
    std::fflush(stdout);
    std::fflush(stderr);
    // The real standard output and error are saved so they can be put back after the shutdown
    // noise goes to /dev/null; if any of the three descriptors failed, the output is left
    // unchanged.
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool quiet = saved_out >= 0 && saved_err >= 0 && null_fd >= 0;
    if (quiet) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // The cloud is stopped before the folder is removed, since its state file and both profiles
    // lie inside it.
    cloud.stop();
    work.remove();
    if (quiet) {
      // Flushed again while still silenced, so text buffered during the shutdown goes to /dev/null
      // rather than out after the restore.
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(saved_out, 1);
      ::dup2(saved_err, 2);
    }
  }
  // Printed after output is restored, so the verdict is always visible.
  if (result) {
    say("all files arrived intact");
  } else {
    complain("failed: " + result.error());
  }
  // The devices' tasks still run on the process-wide runtime, which is never
  // stopped: end without tearing it down under them.
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips the static destructors of log and printer and any exit handlers; the exit code is
  // 0 on success and 1 otherwise.
  std::_Exit(result ? 0 : 1);
}
