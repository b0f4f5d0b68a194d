#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http/authentication.hpp"
#include "http/client.hpp"
#include "identity/manager.hpp"
#include "runtime/runtime.hpp"
#include "signaling/client.hpp"
#include "signaling/service.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/local_cloud.hpp"
#include "support/socket_options.hpp"
#include "support/temp_dir.hpp"

namespace quillbay::testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the peer-connection manager: records what is relayed to it.
// An offer is answered with "answer to {sdp}" and one local candidate that
// goes through the given sink.
class RecordingTarget : public RelayTarget {
 public:
  boost::asio::awaitable<Result<std::string>> accept_offer(std::string id, std::string sdp,
                                                           CandidateSink sink) override {
    sink(id, CandidatePayload{"candidate:answering", "0", 0, std::nullopt});
    record("offer from " + id + ": " + sdp);
    co_return "answer to " + sdp;
  }
  boost::asio::awaitable<VoidResult> accept_answer(std::string id, std::string sdp) override {
    record("answer from " + id + ": " + sdp);
    co_return VoidResult{};
  }
  boost::asio::awaitable<VoidResult> add_remote_candidate(std::string id, CandidatePayload payload) override {
    record("candidate from " + id + ": " + payload.candidate);
    co_return VoidResult{};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool has(const std::string& call) const {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Reconnect delays: recorded, and each lasts only `real` of real time; the
// n-th also waits until `released` is at least n.
struct Sleeps {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> asked;
  std::chrono::milliseconds real{20};
  std::size_t released = std::numeric_limits<std::size_t>::max();

  void release(std::size_t n) {
    std::lock_guard lock(mutex);
    released = n;
  }
  void set_real(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex);
    real = duration;
  }

  std::vector<long> whole_seconds() {
    std::lock_guard lock(mutex);
    std::vector<long> out;
    for (auto d : asked) {
      out.push_back(static_cast<long>(d.count() / 1000));
    }
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

boost::asio::awaitable<void> short_sleep(std::shared_ptr<Sleeps> sleeps, std::chrono::milliseconds duration) {
  std::chrono::milliseconds real;
  std::size_t number;
  {
    std::lock_guard lock(sleeps->mutex);
    sleeps->asked.push_back(duration);
    number = sleeps->asked.size();
    real = sleeps->real;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(real);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::lock_guard lock(sleeps->mutex);
    if (number <= sleeps->released) {
      co_return;
    }
  }
}

struct TestDevice {
  std::string id;
  std::shared_ptr<const DeviceCredentials> credentials;
  std::shared_ptr<FakeShellHandle> shell = std::make_shared<FakeShellHandle>();
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  SignalingService service = create_signaling_service(create_event_bus());
  std::shared_ptr<Sleeps> sleeps = std::make_shared<Sleeps>();

  bool sees(const std::string& other) const {
    auto devices = read_online_devices(service);
    return devices &&
           std::any_of(devices->begin(), devices->end(), [&](const OnlineDevice& d) { return d.device_id == other; });
  }
  bool connected() const { return read_signaling_state(service) == SignalingState::connected; }
};

class SignalingAgainstLocalCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cloud.error(), "");
    runtime.start();
  }
  void TearDown() override {
    // Without a server the sessions end and the tasks wait between attempts,
    // so that nothing is left mid-session when the runtime goes.
    cloud_.reset();
    std::this_thread::sleep_for(200ms);
    runtime.stop();
    runtime.join();
  }

  Endpoints endpoints() const {
    return Endpoints{cloud.api_base_url(), cloud.signaling_url(), read_text_file(LocalCloud::dev_ca_file())};
  }

  // A device with its own folders and in-memory credential store, its
  // identity stored and enrolled with the cloud.
  TestDevice make_device(const std::string& id, const std::string& name) {
    auto key = Ed25519PrivateKey::generate();
    EXPECT_TRUE(key);
    const std::string pem = key->to_pkcs8_pem();
    DeviceIdentity identity{id, "key-" + id, name, Platform::linux};
    TestDevice device;
    device.id = id;
    EXPECT_TRUE(store_device_identity(*device.shell, identity, pem));
    device.credentials = std::make_shared<const DeviceCredentials>(DeviceCredentials{identity, std::move(*key)});
    EXPECT_EQ(cloud.enroll(*device.credentials), VoidResult{});
    return device;
  }

  VoidResult start(TestDevice& device, SessionTask alongside_session = {}) {
    SignalingServiceOptions options;
    options.endpoints = endpoints();
    options.alongside_session = std::move(alongside_session);
    options.sleep = [sleeps = device.sleeps](std::chrono::milliseconds d) { return short_sleep(sleeps, d); };
    return start_signaling_service(device.service, runtime.executor(), device.credentials, device.target, device.shell,
                                   device.id, options);
  }

  // Runs one session of `device` with `receiver` as its queue.
  SignalingSessionOutcome run_session(TestDevice& device, OutboundReceiver receiver, OutboundSender relay_sender,
                                      std::chrono::milliseconds registration_timeout = 10s,
                                      std::shared_ptr<std::atomic<bool>> registered = nullptr) {
    if (!registered) {
      registered = std::make_shared<std::atomic<bool>>(false);
    }
    SignalingSessionInputs inputs{.endpoint = cloud.signaling_url(),
                                  .extra_root_certificates = read_text_file(LocalCloud::dev_ca_file()),
                                  .device_id = device.id,
                                  .credentials = device.credentials,
                                  .connection_state = device.service.connection_state,
                                  .event_sender = device.service.event_sender,
                                  .online_devices = device.service.online_devices,
                                  .manager = device.target,
                                  .receiver = std::move(receiver),
                                  .relay_sender = std::move(relay_sender),
                                  .registration_completed = registered,
                                  .registration_timeout = registration_timeout,
                                  .alongside_session = {}};
    auto outcome = boost::asio::co_spawn(
        runtime.executor(), run_signaling_session(std::move(inputs), runtime.executor()), boost::asio::use_future);
    if (outcome.wait_for(registration_timeout + 60s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      return SignalingSessionOutcome::failed("still running");
    }
    return outcome.get();
  }

  std::unique_ptr<LocalCloud> cloud_ = std::make_unique<LocalCloud>();
  LocalCloud& cloud = *cloud_;
  Runtime runtime{3};
};

TEST_F(SignalingAgainstLocalCloud, TwoDevicesRegisterSeeEachOtherAndRelayBothWays) {
  TestDevice a = make_device("device-a", "Laptop");
  TestDevice b = make_device("device-b", "Desktop");
  ASSERT_TRUE(start(a));
  ASSERT_TRUE(start(b));
  ASSERT_TRUE(eventually([&] { return a.sees(b.id) && b.sees(a.id); }));
  EXPECT_TRUE(a.connected());
  EXPECT_TRUE(b.connected());
  EXPECT_EQ(read_online_devices(a.service), (std::vector<OnlineDevice>{{"device-b", "Desktop", Platform::linux}}));

  // A offers as connect_to_peer does: a sink first, then the offer.
  auto sink = create_candidate_sink(a.service);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(queue_signaling_offer(a.service, b.id, "offer-sdp"));
  (*sink)(b.id, CandidatePayload{"candidate:offering", std::nullopt, std::nullopt, std::nullopt});

  // B's offer task answers on the session that delivered the offer; its
  // candidate goes the same way.
  ASSERT_TRUE(eventually([&] {
    return b.target->has("offer from device-a: offer-sdp") &&
           b.target->has("candidate from device-a: candidate:offering") &&
           a.target->has("answer from device-b: answer to offer-sdp") &&
           a.target->has("candidate from device-b: candidate:answering");
  })) << ::testing::PrintToString(a.target->calls())
      << ::testing::PrintToString(b.target->calls());
  EXPECT_EQ(a.target->calls().size(), 2u);
  EXPECT_EQ(b.target->calls().size(), 2u);
}

TEST_F(SignalingAgainstLocalCloud, ReconnectsAfterTheServerRestarts) {
  TestDevice a = make_device("device-a", "Laptop");
  TestDevice b = make_device("device-b", "Desktop");
  ASSERT_TRUE(start(a));
  ASSERT_TRUE(start(b));
  ASSERT_TRUE(eventually([&] { return a.sees(b.id) && b.sees(a.id); }));

  a.sleeps->set_real(200ms);
  b.sleeps->set_real(200ms);
  ASSERT_EQ(cloud.restart(), VoidResult{});
  ASSERT_TRUE(eventually([&] { return a.sleeps->count() > 0 && b.sleeps->count() > 0; }));
  ASSERT_TRUE(eventually([&] { return a.sees(b.id) && b.sees(a.id) && a.connected() && b.connected(); }));

  ASSERT_TRUE(queue_signaling_offer(b.service, a.id, "after-restart"));
  EXPECT_TRUE(eventually([&] { return a.target->has("offer from device-b: after-restart"); }));
}

// A task alongside each session that counts its starts and ends.
struct SessionTasks {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  static SessionTask counted(std::shared_ptr<SessionTasks> tasks) {
    return [tasks]() -> boost::asio::awaitable<void> {
      ++tasks->started;
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      ++tasks->ended;
    };
  }
};

TEST_F(SignalingAgainstLocalCloud, ASessionWritesAtOnceAndRunsItsTaskUntilItEnds) {
  auto tasks = std::make_shared<SessionTasks>();
  TestDevice a = make_device("device-a", "Laptop");
  ASSERT_TRUE(start(a, SessionTasks::counted(tasks)));
  ASSERT_TRUE(eventually([&] { return a.connected(); }));
  EXPECT_EQ(tasks->started, 1);
  EXPECT_EQ(tasks->ended, 0);
  EXPECT_EQ(no_delay_of_connections_to(cloud.port()), std::vector<bool>{true});

  // The session ends with the server; each attempt after it, whether it
  // reaches the server or not, runs a task of its own until it ends.
  a.sleeps->set_real(200ms);
  ASSERT_EQ(cloud.restart(), VoidResult{});
  ASSERT_TRUE(eventually([&] { return a.sleeps->count() > 0 && a.connected(); }));
  EXPECT_TRUE(eventually([&] { return tasks->ended >= 1 && tasks->started == tasks->ended + 1; }))
      << tasks->started << " started, " << tasks->ended << " ended";
}

TEST_F(SignalingAgainstLocalCloud, ASessionThatCannotConnectEndsItsTaskToo) {
  auto tasks = std::make_shared<SessionTasks>();
  TestDevice a = make_device("device-a", "Laptop");
  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
  SignalingSessionInputs inputs{.endpoint = "wss://localhost:1/api/v1/signaling",
                                .extra_root_certificates = read_text_file(LocalCloud::dev_ca_file()),
                                .device_id = a.id,
                                .credentials = a.credentials,
                                .connection_state = a.service.connection_state,
                                .event_sender = a.service.event_sender,
                                .online_devices = a.service.online_devices,
                                .manager = a.target,
                                .receiver = std::move(receiver),
                                .relay_sender = sender,
                                .registration_completed = std::make_shared<std::atomic<bool>>(false),
                                .registration_timeout = 10s,
                                .alongside_session = SessionTasks::counted(tasks)};
  auto outcome = boost::asio::co_spawn(runtime.executor(), run_signaling_session(std::move(inputs), runtime.executor()),
                                       boost::asio::use_future)
                     .get();
  EXPECT_TRUE(outcome.message().starts_with("Could not connect to the Quillbay signaling server: "))
      << outcome.message();
  EXPECT_TRUE(eventually([&] { return tasks->ended == 1; }));
  EXPECT_EQ(tasks->started, 1);
}

TEST_F(SignalingAgainstLocalCloud, RevocationThroughTheApiForgetsTheIdentityOnce) {
  TestDevice a = make_device("device-a", "Laptop");
  TestDevice b = make_device("device-b", "Desktop");
  ASSERT_TRUE(start(a));
  ASSERT_TRUE(start(b));
  ASSERT_TRUE(eventually([&] { return a.sees(b.id) && b.sees(a.id); }));
  auto events = a.service.event_sender.subscribe();

  // B removes A through the signed API.
  auto client = create_https_client(read_text_file(LocalCloud::dev_ca_file()));
  ASSERT_TRUE(client);
  const nlohmann::ordered_json body = {{"deviceIds", {a.id}}};
  auto auth = sign_request("POST", "/api/v1/devices/remove", b.id, b.credentials->signing_key, body);
  ASSERT_TRUE(auth);
  HttpRequest request{"POST", cloud.api_base_url() + "/api/v1/devices/remove", {}, std::nullopt};
  request.json(body.dump());
  auto response =
      boost::asio::co_spawn(runtime.executor(), (*client)->send(apply_authentication_headers(request, *auth)),
                            boost::asio::use_future)
          .get();
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(response->status, 200u) << (response->body ? *response->body : response->body.error());

  // The task stops running before it forgets the identity and tells the
  // page; once it has finished, all of that is done.
  const auto task_finished = [&] {
    std::lock_guard lock(a.service.task_slot->mutex);
    return a.service.task_slot->task && a.service.task_slot->task->finished();
  };
  ASSERT_TRUE(eventually(task_finished));
  EXPECT_FALSE(a.service.running->load());
  EXPECT_EQ(a.shell->emitted("current-device-removed"),
            (std::vector<nlohmann::json>{nlohmann::json{{"deviceId", "device-a"}}}));
  auto identity = load_device_identity(*a.shell);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, nullptr);
  EXPECT_EQ(a.shell->store().peek(private_key_service_name, private_key_user_name), std::nullopt);
  EXPECT_EQ(read_signaling_state(a.service), SignalingState::disconnected);
  EXPECT_EQ(read_online_devices(a.service), std::vector<OnlineDevice>{});
  EXPECT_FALSE(a.service.outbound_slot->sender.has_value());
  EXPECT_EQ(a.sleeps->count(), 0u);
  EXPECT_EQ(queue_signaling_offer(a.service, b.id, "sdp"), failure("The signaling service is not running."));
  EXPECT_TRUE(eventually([&] { return !b.sees(a.id); }));

  // A later start runs a new task, which the server turns away as revoked.
  ASSERT_TRUE(start(a));
  EXPECT_TRUE(eventually([&] { return a.shell->emitted("current-device-removed").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return !a.service.running->load(); }));
}

TEST_F(SignalingAgainstLocalCloud, DelayResetsAfterASessionThatRegistered) {
  TestDevice a = make_device("device-a", "Laptop");
  // Three sessions closed before registration, then one that registers and
  // is closed, then two more closed before registration. Each reconnect
  // waits until the switch for the next session is set.
  const nlohmann::json refuse = {{"close", 1000}, {"reason", "not now"}};
  const nlohmann::json register_then_close = nlohmann::json::array({{{"registered", true}}, refuse});
  a.sleeps->release(0);
  ASSERT_EQ(cloud.set_switch({{"route", "signaling"}, {"deviceId", a.id}, {"script", {refuse}}}), VoidResult{});
  ASSERT_TRUE(start(a));
  for (std::size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(eventually([&] { return a.sleeps->count() >= n; }, 30s)) << n;
    if (n == 3) {
      ASSERT_EQ(cloud.set_switch(
                    {{"route", "signaling"}, {"deviceId", a.id}, {"sessions", 1}, {"script", register_then_close}}),
                VoidResult{});
    } else if (n == 4) {
      ASSERT_EQ(cloud.set_switch({{"route", "signaling"}, {"deviceId", a.id}, {"script", {refuse}}}), VoidResult{});
    }
    a.sleeps->release(n);
  }
  ASSERT_TRUE(eventually([&] { return a.sleeps->count() >= 6; }, 30s));
  auto seconds = a.sleeps->whole_seconds();
  seconds.resize(6);
  // The session that registered resets the delay to 1.
  EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 1, 2, 4}));
}

struct ScriptCase {
  const char* name;
  nlohmann::json script;
  std::optional<std::string> message;  // nullopt: Revoked
  bool registers;
  bool message_is_prefix = false;  // the rest is the JSON reader's wording
  // Long enough for any server's answer on a loaded machine; the case that
  // meets the deadline sets a short one.
  std::chrono::milliseconds registration_deadline = 60s;
  // Another beginning the message may have instead of `message`.
  std::optional<std::string> or_prefix = std::nullopt;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class SignalingSessionScripts : public SignalingAgainstLocalCloud, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(SignalingSessionScripts, EndsWithTheExpectedOutcome) {
  const ScriptCase& c = GetParam();
  TestDevice a = make_device("device-a", "Laptop");
  ASSERT_EQ(cloud.set_switch({{"route", "signaling"}, {"deviceId", a.id}, {"script", c.script}}), VoidResult{});
  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
  auto registered = std::make_shared<std::atomic<bool>>(false);
  const auto outcome = run_session(a, std::move(receiver), sender, c.registration_deadline, registered);
  if (c.message && c.message_is_prefix) {
    EXPECT_TRUE(outcome.message().starts_with(*c.message) ||
                (c.or_prefix && outcome.message().starts_with(*c.or_prefix)))
        << outcome.message();
  } else if (c.message) {
    EXPECT_EQ(outcome, SignalingSessionOutcome::failed(*c.message));
  } else {
    EXPECT_TRUE(outcome.is_revoked()) << outcome.message();
  }
  EXPECT_EQ(registered->load(), c.registers);
  EXPECT_EQ(read_signaling_state(a.service), c.registers ? SignalingState::connected : SignalingState::disconnected);
  // A list that came before registration is not applied.
  EXPECT_EQ(read_online_devices(a.service), std::vector<OnlineDevice>{});
}

const nlohmann::json early_list = {
    {"send", R"({"type":"online-peer-list","peers":[{"deviceId":"x","name":"X","platform":"linux"}]})"}};
const nlohmann::json registered = {{"registered", true}};

INSTANTIATE_TEST_SUITE_P(
    Table, SignalingSessionScripts,
    ::testing::Values(
        ScriptCase{"silence_hits_the_deadline", nlohmann::json::array({{{"ping", "p"}}}),
                   "The signaling server did not complete registration within 1.5 seconds.", false, false, 1500ms},
        ScriptCase{"refused", nlohmann::json::array({{{"send", R"({"message":"Unknown device.","type":"error"})"}}}),
                   "Signaling registration failed: Unknown device.", false},
        ScriptCase{"relay_before_registered",
                   nlohmann::json::array({{{"send", R"({"type":"offer","from":"x","payload":"sdp"})"}}}),
                   "The signaling server sent a relay message before registration completed.", false},
        ScriptCase{"revoked_before_registered", nlohmann::json::array({{{"close", 4003}, {"reason", "x"}}}),
                   std::nullopt, false},
        ScriptCase{"closed_without_code", nlohmann::json::array({{{"close", nullptr}}}),
                   "The signaling server closed the connection before registration.", false},
        ScriptCase{"tolerated_before_registered",
                   nlohmann::json::array({{{"ping", "p"}},
                                          {{"binary", "b"}},
                                          early_list,
                                          {{"send", R"({"type":"later-kind"})"}},
                                          registered,
                                          {{"close", 1000}, {"reason", "bye"}}}),
                   "The signaling server closed the connection after registration: code 1000, bye", true},
        ScriptCase{"frame_too_large_before_registered", nlohmann::json::array({{{"peerList", 20000}}}),
                   "Could not receive a signaling server response: the server sent a message larger than 1 MiB", false},
        ScriptCase{"revoked_after_registered",
                   nlohmann::json::array({registered, {{"binary", "b"}}, {{"ping", "p"}}, {{"close", 4003}}}),
                   std::nullopt, true},
        ScriptCase{"error_after_registered",
                   nlohmann::json::array({registered, {{"send", R"({"type":"error","message":"Slow down."})"}}}),
                   "The signaling server returned an error: Slow down.", true},
        ScriptCase{"not_json_after_registered", nlohmann::json::array({registered, {{"send", "not json"}}}),
                   "The signaling server returned an invalid message: ", true, true},
        // The server stops reading and resets the connection once the
        // client's pongs have backed up. Whether the reset meets the client
        // in its pong write or in its next read is the kernel's race, so
        // either text may end the session (the pong's own text is tested
        // over a scripted stream in pong_watch_test.cpp).
        ScriptCase{"pong_cannot_be_written_before_registered", nlohmann::json::array({{{"unanswerablePings", 40000}}}),
                   "Could not respond to the signaling server heartbeat: ", false, true, 60s,
                   "Could not receive a signaling server response: "},
        ScriptCase{"pong_cannot_be_written_after_registered",
                   nlohmann::json::array({registered, {{"unanswerablePings", 40000}}}),
                   "Could not respond to the signaling server heartbeat: ", true, true, 60s,
                   "The signaling connection failed: "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An online list of 10,000 devices (about 0.7 MiB) is taken; one of 20,000
// (about 1.4 MiB) is more than a frame may hold and ends the session, and so
// does one of 300,000 (about 22 MiB, past the WebSocket library's own limit
// of 16 MiB), with the same text.
TEST_F(SignalingAgainstLocalCloud, AFrameLargerThanTheLimitEndsTheSession) {
  for (const int peers : {20000, 300000}) {
    SCOPED_TRACE(peers);
    TestDevice a = make_device("device-" + std::to_string(peers), "Laptop");
    ASSERT_EQ(cloud.set_switch(
                  {{"route", "signaling"},
                   {"deviceId", a.id},
                   {"script", nlohmann::json::array(
                                  {registered, {{"peerList", 10000}}, {{"peerList", peers}}, {{"close", 1000}}})}}),
              VoidResult{});
    auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
    const auto outcome = run_session(a, std::move(receiver), sender);
    EXPECT_EQ(outcome, SignalingSessionOutcome::failed(
                           "The signaling connection failed: the server sent a message larger than 1 MiB"))
        << outcome.message();
    const auto devices = read_online_devices(a.service);
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 10000u);
  }
}

TEST_F(SignalingAgainstLocalCloud, ItemsQueuedWhileRegisteringAreSentAfterRegistration) {
  TestDevice a = make_device("device-a", "Laptop");
  TestDevice b = make_device("device-b", "Desktop");
  ASSERT_TRUE(start(b));
  ASSERT_TRUE(cloud.wait_until_online(b.id));
  // A's session comes up, sends its queued offer and is then closed.
  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
  ASSERT_TRUE(sender.send(OutgoingSignalingMessage::offer(b.id, "queued-early")));
  auto was_registered = std::make_shared<std::atomic<bool>>(false);
  std::thread closer([&] {
    if (eventually([&] { return b.target->has("offer from device-a: queued-early"); })) {
      (void)cloud.revoke(a.id);
    }
  });
  const auto outcome = run_session(a, std::move(receiver), sender, 10s, was_registered);
  closer.join();
  EXPECT_TRUE(outcome.is_revoked()) << outcome.message();
  EXPECT_TRUE(was_registered->load());
  // The queue went with the session.
  EXPECT_FALSE(sender.send(OutgoingSignalingMessage::offer(b.id, "too late")));
}

TEST_F(SignalingAgainstLocalCloud, AnswersTheServersPingsAndStaysConnected) {
  // Frequent pings, and a time for each answer that a loaded machine meets.
  testing::LocalCloudOptions options;
  options.ping_interval_seconds = 0.2;
  options.pong_timeout_seconds = 30;
  LocalCloud pinging(options);
  ASSERT_EQ(pinging.error(), "");
  TestDevice a = make_device("device-a", "Laptop");
  ASSERT_EQ(pinging.enroll(*a.credentials), VoidResult{});
  SignalingServiceOptions service_options;
  service_options.endpoints =
      Endpoints{pinging.api_base_url(), pinging.signaling_url(), read_text_file(LocalCloud::dev_ca_file())};
  service_options.sleep = [sleeps = a.sleeps](std::chrono::milliseconds d) { return short_sleep(sleeps, d); };
  ASSERT_TRUE(
      start_signaling_service(a.service, runtime.executor(), a.credentials, a.target, a.shell, a.id, service_options));
  ASSERT_TRUE(eventually([&] { return a.connected(); }));
  // The server counts the pongs it reads on the session.
  const auto pongs = [&] {
    auto table = pinging.devices();
    if (!table) return 0;
    for (const auto& device : (*table)["devices"]) {
      if (device["deviceId"] == a.id) return device["pongs"].get<int>();
    }
    return 0;
  };
  EXPECT_TRUE(eventually([&] { return pongs() >= 5; }, 60s)) << pongs();
  EXPECT_TRUE(a.connected());
  EXPECT_EQ(a.sleeps->count(), 0u);
}

TEST_F(SignalingAgainstLocalCloud, AnEndpointThatIsNoWebSocketAddressFailsToConnect) {
  TestDevice a = make_device("device-a", "Laptop");
  auto [sender, receiver] = make_unbounded_queue<OutgoingSignalingMessage>();
  SignalingSessionInputs inputs{"https://localhost:" + std::to_string(cloud.port()) + "/api/v1/signaling",
                                "",
                                a.id,
                                a.credentials,
                                a.service.connection_state,
                                a.service.event_sender,
                                a.service.online_devices,
                                a.target,
                                std::move(receiver),
                                sender,
                                std::make_shared<std::atomic<bool>>(false),
                                10s,
                                {}};
  auto outcome = boost::asio::co_spawn(runtime.executor(), run_signaling_session(std::move(inputs), runtime.executor()),
                                       boost::asio::use_future)
                     .get();
  EXPECT_TRUE(outcome.message().starts_with("Could not connect to the Quillbay signaling server: "))
      << outcome.message();
}

}  // namespace
}  // namespace quillbay::testing
