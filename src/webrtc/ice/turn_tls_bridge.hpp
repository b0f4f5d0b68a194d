#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "webrtc/ice/ice_config.hpp"

namespace quillbay::webrtc_detail {

// The ICE agent speaks TURN over TCP only: for a "turns:" server it talks to
// this bridge on 127.0.0.1 instead, and the bridge carries each of its
// connections over TLS to the server, whose certificate must chain to the
// program's trusted roots and name the server's host in its subjectAltName.
// A connection the server's certificate fails is dropped, so the agent gets
// no relay there. Connections from other programs are refused: the agent
// connects from one of this process's sockets, from each local address.
class TurnTlsBridge {
 public:
  static Result<std::shared_ptr<TurnTlsBridge>> open(boost::asio::any_io_executor executor, HostPort server);
  virtual ~TurnTlsBridge() = default;

  virtual std::uint16_t port() const = 0;
  // Stops listening and ends every connection; from any thread.
  virtual void close() = 0;
};

}  // namespace quillbay::webrtc_detail
