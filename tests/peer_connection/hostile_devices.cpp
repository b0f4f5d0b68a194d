// A device that plays made-up devices of a hostile signaling server: with
// the local cloud's impersonate switch, each "connect ID" line read from
// standard input opens a real connection to the target as device ID, whose
// channel opens if the target lets it; "connect-late ID" holds the offer back
// for a second, so that its candidates reach the target first. Runs until
// its input ends.
//
//   hostile_devices DEVICE-ID API-URL SIGNALING-URL CA-FILE < key PEM, then lines
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_connection/manager.hpp"
#include "runtime/runtime.hpp"
#include "signaling/service.hpp"
#include "support/fake_shell.hpp"

namespace {

using namespace quillbay;

boost::asio::awaitable<void> connect_as(std::shared_ptr<PeerConnectionManager> manager, SignalingService& service,
                                        std::string device_id, std::chrono::milliseconds offer_delay) {
  auto sink = create_candidate_sink(service);
  if (!sink) {
    std::fprintf(stderr, "hostile devices: %s\n", sink.error().c_str());
    co_return;
  }
  auto offer = co_await manager->connect(device_id, std::move(*sink));
  if (!offer) {
    std::fprintf(stderr, "hostile devices: %s\n", offer.error().c_str());
    co_return;
  }
  if (offer_delay.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, offer_delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  (void)queue_signaling_offer(service, device_id, std::move(*offer));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: hostile_devices DEVICE-ID API-URL SIGNALING-URL CA-FILE\n");
    return 2;
  }
  // Every made-up device costs descriptors here too: as many as may be.
  rlimit many{};
  ::getrlimit(RLIMIT_NOFILE, &many);
  many.rlim_cur = many.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &many) != 0) {
    std::perror("hostile devices: setrlimit");
    return 1;
  }
  const std::string device_id = argv[1];
  std::string pem;
  for (std::string line; std::getline(std::cin, line);) {
    pem += line + "\n";
    if (line.starts_with("-----END")) {
      break;
    }
  }
  auto key = Ed25519PrivateKey::from_pkcs8_pem(pem);
  if (!key) {
    std::fprintf(stderr, "hostile devices: %s\n", key.error().c_str());
    return 1;
  }
  std::ifstream ca(argv[4]);
  std::stringstream trust;
  trust << ca.rdbuf();

  Runtime runtime(4);
  runtime.start();
  auto bus = create_event_bus();
  auto credentials = std::make_shared<const DeviceCredentials>(
      DeviceCredentials{DeviceIdentity{device_id, device_id + "-key", "Hostile", Platform::linux}, std::move(*key)});
  PeerConnectionManagerOptions options;
  options.ice_server_source = []() -> boost::asio::awaitable<Result<std::vector<IceServerEntry>>> {
    co_return std::vector<IceServerEntry>{};
  };
  auto manager = std::make_shared<PeerConnectionManager>(
      bus, std::make_shared<ReceiveDirectoryCell>(std::filesystem::temp_directory_path() / "never-written"),
      credentials, IceServerProvider{}, options);
  auto service = create_signaling_service(bus);
  SignalingServiceOptions signaling;
  signaling.endpoints = Endpoints{argv[2], argv[3], trust.str()};
  if (auto started =
          start_signaling_service(service, runtime.executor(), credentials, manager,
                                  std::make_shared<quillbay::testing::FakeShellHandle>(), device_id, signaling);
      !started) {
    std::fprintf(stderr, "hostile devices: %s\n", started.error().c_str());
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("connect ")) {
      boost::asio::co_spawn(runtime.executor(), connect_as(manager, service, line.substr(8), {}),
                            boost::asio::detached);
    } else if (line.starts_with("connect-late ")) {
      boost::asio::co_spawn(runtime.executor(),
                            connect_as(manager, service, line.substr(13), std::chrono::milliseconds(1000)),
                            boost::asio::detached);
    }
  }
  std::_Exit(0);  // the connections go with the process, as a hostile device's would
}
