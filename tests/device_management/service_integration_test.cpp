/*
 * Integration tests that run DeviceManagementService against the local cloud that CloudFixture
 * provides. Each test enrolls devices on that server and builds a service for one device's
 * credentials. It then runs each operation to completion with run_coroutine and checks the result
 * together with the server's request log. Switches set on the cloud make one route answer with a
 * chosen status, body, hang, endless or trickling answer, which lets a test reach each failure
 * wording. The last test bypasses the service and sends hand-signed requests, to show that the
 * server checks the signature against the body.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "device_management/service.hpp"
#include "http/authentication.hpp"
#include "http/support/cloud.hpp"
#include "http/support/run.hpp"
#include "http/tls.hpp"

namespace quillbay::testing {
namespace {

// Builds services that share the fixture's http_client(), so requests go through one client
// configured for the local cloud's certificate.
class DeviceManagement : public CloudFixture {
 protected:
  // An empty base_url means the fixture cloud's own address. Some tests pass another base instead:
  // one with extra trailing slashes, or one where nothing answers.
  DeviceManagementService service_for(std::shared_ptr<const DeviceCredentials> credentials, std::string base_url = {}) {
    if (base_url.empty()) {
      base_url = cloud().base_url();
    }
    return DeviceManagementService{std::make_shared<const DeviceManagementClient>(base_url, http_client()),
                                   std::move(credentials)};
  }
};

TEST_F(DeviceManagement, ListsTheAccountsDevices) {
  // Two devices on "acct" and one on "other-account". The list must hold only the first two, which
  // shows the answer is limited to the asking device's account. The phone gets a fixed millisecond
  // timestamp, so its row can be compared whole.
  auto me = enroll("laptop", "My Laptop", Platform::linux, "acct", std::nullopt);
  enroll("phone", "Phone", Platform::macos, "acct", 1765800000000);
  enroll("stranger", "Other", Platform::windows, "other-account", std::nullopt);

  // One and two trailing slashes reach the same address.
  for (const std::string& base : {cloud().base_url(), cloud().base_url() + "//"}) {
    // A fresh service for each base URL. Both requests must land on the same path, so the added
    // slashes never reach the path the server sees.
    auto devices = run_coroutine(service_for(me, base).fetch_managed_devices());
    ASSERT_TRUE(devices.has_value()) << devices.error();
    ASSERT_EQ(devices->size(), 2u);
    // The server marks the asking device as seen now.
    const ManagedDevice& laptop = (*devices)[0];
    EXPECT_EQ(laptop.device_id, "laptop");
    EXPECT_EQ(laptop.name, "My Laptop");
    EXPECT_EQ(laptop.platform, Platform::linux);
    // The laptop's last-seen time is set at request time, so only its presence can be checked.
    EXPECT_TRUE(laptop.last_seen_at.has_value());
    EXPECT_TRUE(laptop.current);
    // The phone keeps the timestamp it was enrolled with and is not the current device.
    EXPECT_EQ((*devices)[1], (ManagedDevice{"phone", "Phone", Platform::macos, 1765800000000, false}));
  }
  const auto log = cloud().requests();
  // Exactly one request per loop pass: no retries and no extra calls.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.at("path"), "/api/v1/devices");
    EXPECT_EQ(entry.at("status"), 200);
  }
}

TEST_F(DeviceManagement, RenamesByThePercentEncodedId) {
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  // One id holds a slash and a space, the other holds non-ASCII UTF-8 bytes and a tilde. Each must
  // travel as a single path segment and come back unchanged in the answer.
  for (const std::string& id : {std::string("a/b c"), std::string("B\xc3\xbcro~1")}) {
    SCOPED_TRACE(id);
    enroll(id, "Old", Platform::windows, "acct", std::nullopt);
    // Clearing after enrollment leaves only the rename in the log, so log[0] is the PATCH.
    cloud().clear_requests();
    auto renamed = run_coroutine(service_for(me).rename_device(id, "New name"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_EQ(*renamed, (RenameDeviceResponse{id, "New name"}));
    const auto log = cloud().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].at("method"), "PATCH");
    EXPECT_EQ(log[0].at("path"), "/api/v1/devices/" + percent_encode_path_segment(id));
  }
  // After the loop the log holds only the last id's request. Its literal path pins the encoding
  // without relying on the helper: the two UTF-8 bytes become %C3%BC and the tilde stays as it is.
  EXPECT_EQ(cloud().requests()[0].at("path"), "/api/v1/devices/B%C3%BCro~1");
}

TEST_F(DeviceManagement, RemovesDevicesAndRefusesAnEmptyList) {
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  enroll("old", "Old", Platform::windows, "acct", std::nullopt);
  auto service = service_for(me);

  // An empty selection is refused before any request is made, so the log stays empty.
  auto empty = run_coroutine(service.remove_devices({}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "At least one device must be selected.");
  EXPECT_TRUE(cloud().requests().empty());

  // A duplicate and an unknown id are accepted. The answer names "old" once and leaves out
  // "unknown".
  auto removed = run_coroutine(service.remove_devices({"old", "unknown", "old"}));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(removed->revoked_device_ids, std::vector<std::string>{"old"});

  // Listing afterwards shows that the removal took effect on the server, leaving only the caller.
  auto devices = run_coroutine(service.fetch_managed_devices());
  ASSERT_TRUE(devices.has_value()) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].device_id, "me");
}

TEST_F(DeviceManagement, WordsEveryFailure) {
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  auto service = service_for(me);
  struct Case {
    const char* route;
    nlohmann::json behaviour;
    std::string expected;  // whole message, or its beginning when it ends in ": "
  };
  // Error bodies are read only on a failure status. A string "message" replaces the generic text,
  // even when it is empty (the 400 case expects ""). A null or numeric message falls back to the
  // operation's text plus status code and reason phrase, and 599 has no phrase. A 200 whose body
  // lacks "current", has a negative lastSeenAt, names an unknown platform or lacks "devices" is an
  // invalid response. So is a 204 rename with no body.
  const Case cases[] = {
      {"list-devices",
       {{"status", 500}},
       "Managed devices could not be retrieved. Server status: 500 Internal Server Error"},
      {"list-devices",
       {{"status", 403}, {"body", R"({"message":"Not on this account.","code":3})"}},
       "Not on this account."},
      {"list-devices", {{"status", 400}, {"body", R"({"message":""})"}}, ""},
      {"list-devices",
       {{"status", 404}, {"body", R"({"message":null})"}},
       "Managed devices could not be retrieved. Server status: 404 Not Found"},
      {"list-devices",
       {{"status", 409}, {"body", R"({"message":5})"}},
       "Managed devices could not be retrieved. Server status: 409 Conflict"},
      {"list-devices",
       {{"status", 599}, {"body", "oops"}},
       "Managed devices could not be retrieved. Server status: 599 <unknown status code>"},
      // A redirect is not followed and counts as a failure status.
      {"list-devices", {{"status", 302}}, "Managed devices could not be retrieved. Server status: 302 Found"},
      {"list-devices",
       {{"status", 200}, {"body", R"({"devices":[{"deviceId":"a","name":"A","platform":"linux"}]})"}},
       "The server returned an invalid response: "},
      {"list-devices",
       {{"status", 200},
        {"body", R"({"devices":[{"deviceId":"a","name":"A","platform":"linux","current":true,"lastSeenAt":-1}]})"}},
       "The server returned an invalid response: "},
      {"list-devices",
       {{"status", 200}, {"body", R"({"devices":[{"deviceId":"a","name":"A","platform":"beos","current":true}]})"}},
       "The server returned an invalid response: "},
      // A success status never reads the error body.
      {"list-devices",
       {{"status", 200}, {"body", R"({"message":"fine"})"}},
       "The server returned an invalid response: "},
      {"rename-device", {{"status", 204}}, "The server returned an invalid response: "},
      {"rename-device", {{"status", 503}}, "The device could not be renamed. Server status: 503 Service Unavailable"},
      {"remove-devices",
       {{"status", 500}, {"body", ""}},
       "The selected devices could not be removed. Server status: 500 Internal Server Error"},
      {"remove-devices", {{"status", 422}, {"body", R"({"message":"Nope."})"}}, "Nope."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.behaviour.dump());
    // The route name joins the behaviour, so the behaviour applies only to requests on that route.
    nlohmann::json sw = c.behaviour;
    sw["route"] = c.route;
    cloud().set_switch(sw);
    // Each operation's result is reduced to a string result, so the three return types share one
    // check.
    Result<std::string> outcome;
    if (std::string_view(c.route) == "list-devices") {
      auto r = run_coroutine(service.fetch_managed_devices());
      outcome = r ? Result<std::string>("success") : failure(r.error());
    } else if (std::string_view(c.route) == "rename-device") {
      auto r = run_coroutine(service.rename_device("me", "x"));
      outcome = r ? Result<std::string>("success") : failure(r.error());
    } else {
      auto r = run_coroutine(service.remove_devices({"me"}));
      outcome = r ? Result<std::string>("success") : failure(r.error());
    }
    // Cleared on every pass, so one case's behaviour never reaches the next case's request.
    cloud().clear_switches();
    ASSERT_FALSE(outcome.has_value());
    // A prefix case also demands text after the prefix, so an invalid-response message must carry
    // a reason.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(outcome.error().starts_with(c.expected)) << outcome.error();
      EXPECT_GT(outcome.error().size(), c.expected.size());
    } else {
      EXPECT_EQ(outcome.error(), c.expected);
    }
  }
}

TEST_F(DeviceManagement, UnknownOrRevokedDevicesAreRefusedByTheServer) {
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  // Credentials for an id never enrolled: the server answers 401, and the service must still
  // report a non-empty error.
  auto stranger = make_credentials("never-enrolled");
  auto result = run_coroutine(service_for(stranger).fetch_managed_devices());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(cloud().requests().at(0).at("status"), 401);

  // Once the device is revoked, its own previously valid credentials are refused as well.
  cloud().revoke("me");
  EXPECT_FALSE(run_coroutine(service_for(me).fetch_managed_devices()).has_value());
}

TEST_F(DeviceManagement, TransportFailuresNameTheOperation) {
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  // The test relies on nothing accepting connections on port 1 of localhost. Each operation then
  // fails in transport, and its message must start with that operation's own words.
  const std::string closed = "https://localhost:1";
  auto list = run_coroutine(service_for(me, closed).fetch_managed_devices());
  EXPECT_TRUE(list.error().starts_with("Could not retrieve managed devices: ")) << list.error();
  auto rename = run_coroutine(service_for(me, closed).rename_device("x", "y"));
  EXPECT_TRUE(rename.error().starts_with("Could not rename the device: ")) << rename.error();
  auto remove = run_coroutine(service_for(me, closed).remove_devices({"x"}));
  EXPECT_TRUE(remove.error().starts_with("Could not remove the selected devices: ")) << remove.error();

  // A device id that cannot be a header value fails when sent.
  auto bad_id = make_credentials("bad\nid");
  auto refused = run_coroutine(service_for(bad_id).fetch_managed_devices());
  EXPECT_TRUE(refused.error().starts_with("Could not retrieve managed devices: ")) << refused.error();
  // The log stays empty because the request never reached the cloud.
  EXPECT_TRUE(cloud().requests().empty());
}

// An answer over the size limit, one that stalls or one that trickles in for
// longer than a request may take is a failure to get an answer, in each
// operation's words.
TEST_F(DeviceManagement, AnswersThatNeverEndOrStallAreTransportFailures) {
  using namespace std::chrono_literals;
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  // Transport messages name the server by host and port, so the expected texts are built from it.
  const std::string from = "the response from " + cloud().host_port();
  // A client with short limits: 500 ms without a byte counts as a stall, and 1500 ms is the most a
  // whole request may take. The expected "0.5 seconds" and "1.5 seconds" texts mirror these
  // values.
  const auto stalling = std::make_shared<const DeviceManagementClient>(
      cloud().base_url(),
      std::make_shared<HttpsClient>(create_tls_client_context(read_text_file(LocalCloud::dev_ca_file())).value(),
                                    HttpsLimits{.stall_limit = 500ms, .request_limit = 1500ms}));
  const DeviceManagementService stalled{stalling, me};

  // The default client from service_for stops reading the endless answer at 1 MiB.
  cloud().set_switch({{"route", "list-devices"}, {"endless", true}});
  EXPECT_EQ(run_coroutine(service_for(me).fetch_managed_devices()).error(),
            "Could not retrieve managed devices: " + from + " is larger than 1 MiB");
  cloud().set_switch({{"route", "rename-device"}, {"hang", true}});
  EXPECT_EQ(run_coroutine(stalled.rename_device("me", "x")).error(),
            "Could not rename the device: " + from + " stalled for 0.5 seconds");
  cloud().set_switch({{"route", "remove-devices"}, {"endless", true}});
  EXPECT_EQ(run_coroutine(stalled.remove_devices({"me"})).error(),
            "Could not remove the selected devices: " + from + " is larger than 1 MiB");
  // A byte every 100 ms never stalls, and the whole answer would take
  // longer than the request may.
  cloud().set_switch({{"route", "list-devices"}, {"trickleMs", 100}});
  // At one byte per 100 ms, the gap never reaches the 500 ms stall limit, but the 1500 ms request
  // limit ends the read. This message names only host and port, without "the response from".
  auto trickled = run_coroutine(stalled.fetch_managed_devices());
  ASSERT_FALSE(trickled.has_value());
  EXPECT_EQ(trickled.error(),
            "Could not retrieve managed devices: " + cloud().host_port() + " did not answer within 1.5 seconds");
}

TEST_F(DeviceManagement, WaitsForAServerThatNeverAnswers) {
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  cloud().set_switch({{"route", "list-devices"}, {"hang", true}});
  auto service = service_for(me);
  // A separate io_context lets the test decide how long the coroutine may run and cancel it
  // itself.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<Result<std::vector<ManagedDevice>>> outcome;
  // The handler stores the result, and the cancellation slot ties the coroutine to the signal
  // emitted below.
  boost::asio::co_spawn(
      io, service.fetch_managed_devices(),
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, Result<std::vector<ManagedDevice>> r) { outcome = std::move(r); }));
  // After two seconds against a hanging server there is still no result and exactly one request.
  // The client neither gave up nor retried in that time.
  io.run_for(std::chrono::seconds(2));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(cloud().requests().size(), 1u);
  // A terminal cancellation must finish the operation, so within five more seconds the handler has
  // run.
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(outcome.has_value());
}

TEST_F(DeviceManagement, ServerRefusesABodyChangedAfterSigning) {
  auto me = enroll("me", "Me", Platform::linux, "acct", std::nullopt);
  enroll("other", "Other", Platform::linux, "acct", std::nullopt);
  const std::string path = "/api/v1/devices/other";
  // Signs a rename of "other" to signed_name but puts sent_name in the body. The service is
  // bypassed so that the two names can differ.
  auto send = [&](const std::string& signed_name, const std::string& sent_name) {
    auto authentication = sign_request("PATCH", path, "me", me->signing_key, to_json(RenameDeviceRequest{signed_name}));
    HttpRequest request{"PATCH", cloud().base_url() + path, {}, {}};
    request.json(nlohmann::ordered_json{{"name", sent_name}}.dump());
    return run_coroutine(http_client()->send(apply_authentication_headers(std::move(request), *authentication)));
  };
  auto honest = send("Renamed", "Renamed");
  ASSERT_TRUE(honest.has_value()) << honest.error();
  EXPECT_EQ(honest->status, 200u);
  // The same signature over a different body is refused with 401, so the signature covers the body
  // and not only method and path.
  auto tampered = send("Renamed", "Hijacked");
  ASSERT_TRUE(tampered.has_value()) << tampered.error();
  EXPECT_EQ(tampered->status, 401u);
}

}  // namespace
}  // namespace quillbay::testing
