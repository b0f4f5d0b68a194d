/*
 * Serves the agent's TURN-over-TLS servers through a loopback TCP listener. Each connection
 * accepted on it is first checked to come from a socket of this process, then carried by
 * resolving, connecting to and TLS-handshaking with the server. Two pumps then copy bytes both
 * ways until either side ends. All coroutines of a bridge run on its one strand, so the acceptor,
 * links_ and each link's closed flag are touched only there. close() is posted onto that strand.
 */
#include "webrtc/ice/turn_tls_bridge.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/tls.hpp"
#include "log/log.hpp"

namespace quillbay::webrtc_detail {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// The address of a socket descriptor, by getsockname or getpeername.
template <auto Query>
bool socket_address_is(int fd, const tcp::endpoint& expected) {
  tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  // getsockname and getpeername report the address's full length even when it did not fit the
  // buffer, so a length above the capacity means a truncated address.
  if (Query(fd, endpoint.data(), &length) != 0 || length > endpoint.capacity()) {
    return false;
  }
  // Non-IP sockets, such as Unix ones, can never match a TCP endpoint.
  const int family = endpoint.data()->sa_family;
  if (family != AF_INET && family != AF_INET6) {
    return false;
  }
  endpoint.resize(length);
  return endpoint == expected;
}

// Whether the other end of a loopback connection that reached `listener`
// from `peer` is a socket of this process: one of our descriptors is bound to
// `peer` and connected to `listener`. Any local program can connect to the
// bridge; only the ICE agent, in this process, may use it.
bool connected_from_this_process(const tcp::endpoint& peer, const tcp::endpoint& listener) {
  // If the descriptor list cannot be read, the connection is treated as foreign and refused.
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(descriptors)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and ".." (no digits parsed) and the descriptor the directory scan itself holds
    // open.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(descriptors)) {
      continue;
    }
    // The link's name tells a socket; unlike fstat, reading it does not
    // touch the descriptor, which another thread may be using.
    char target[64];
    const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink does not terminate the text, so only `length` bytes are used. Socket links read as
    // "socket:[inode]".
    if (length <= 0 || std::string_view(target, static_cast<std::size_t>(length)).substr(0, 7) != "socket:") {
      continue;
    }
    // The accepted socket itself has these two addresses the other way round, so only the agent's
    // connecting socket matches.
    if (socket_address_is<::getsockname>(static_cast<int>(fd), peer) &&
        socket_address_is<::getpeername>(static_cast<int>(fd), listener)) {
      found = true;
      break;
    }
  }
  ::closedir(descriptors);
  return found;
}

// One connection of the agent and its TLS counterpart.
struct Link {
  Link(Strand strand, asio::ssl::context& context) : local(strand), remote(strand, context) {}
  tcp::socket local;
  asio::ssl::stream<tcp::socket> remote;
  bool closed = false;

  // Idempotent. It closes the plain TCP socket under the TLS stream without a TLS shutdown, so any
  // pending read, write, connect or handshake on the link ends with an error, and carry and both
  // pumps stop.
  void close() {
    if (closed) {
      return;
    }
    closed = true;
    boost::system::error_code ignored;
    local.close(ignored);
    remote.next_layer().close(ignored);
  }
};

class Bridge final : public TurnTlsBridge, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(Strand strand, std::shared_ptr<asio::ssl::context> context, HostPort server)
      : strand_(std::move(strand)), context_(std::move(context)), server_(std::move(server)), acceptor_(strand_) {}

  VoidResult listen() {
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol(), ec);
    if (!ec) {
      acceptor_.bind(loopback, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      port_ = acceptor_.local_endpoint(ec).port();
    }
    if (ec) {
      return failure("could not open a local bridge for TURN over TLS: " + ec.message());
    }
    // serve holds a shared_ptr, which keeps the bridge alive for as long as it accepts.
    asio::co_spawn(strand_, serve(shared_from_this()), asio::detached);
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void close() override {
    // Runs on the strand, where the acceptor and links_ are used. Closing the acceptor fails the
    // pending accept, which ends serve.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      for (const auto& weak : self->links_) {
        if (auto link = weak.lock()) {
          link->close();
        }
      }
      self->links_.clear();
    });
  }

 private:
  static awaitable<void> serve(std::shared_ptr<Bridge> self) {
    for (;;) {
      // A new Link per connection, with both sockets on the bridge's strand.
      auto link = std::make_shared<Link>(self->strand_, *self->context_);
      boost::system::error_code ec;
      co_await self->acceptor_.async_accept(link->local, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;  // closed
      }
      // A refused connection is already closed by from_this_process; the loop goes on accepting.
      if (!from_this_process(link->local)) {
        continue;
      }
      // links_ holds weak pointers, so a link is freed once its coroutines end. Expired entries
      // are pruned on each new connection.
      std::erase_if(self->links_, [](const auto& weak) { return weak.expired(); });
      self->links_.push_back(link);
      asio::co_spawn(self->strand_, carry(self, std::move(link)), asio::detached);
    }
  }

  static bool from_this_process(tcp::socket& local) {
    boost::system::error_code ec;
    const tcp::endpoint peer = local.remote_endpoint(ec);
    tcp::endpoint listener;
    if (!ec) {
      listener = local.local_endpoint(ec);
    }
    if (!ec && connected_from_this_process(peer, listener)) {
      return true;
    }
    log::preformatted.error(
        "[peer-connection] refused a connection to the local TURN-over-TLS bridge from " +
        (ec ? std::string("an unknown address") : peer.address().to_string() + ":" + std::to_string(peer.port())) +
        ": it does not come from this program");
    boost::system::error_code ignored;
    local.close(ignored);
    return false;
  }

  static awaitable<void> carry(std::shared_ptr<Bridge> self, std::shared_ptr<Link> link) {
    boost::system::error_code ec;
    tcp::resolver resolver(self->strand_);
    // After each await, link->closed is checked again, because close() may have run on the strand
    // while this coroutine was suspended.
    auto endpoints = co_await resolver.async_resolve(self->server_.host, std::to_string(self->server_.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !link->closed) {
      co_await asio::async_connect(link->remote.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec && !link->closed && !prepare_tls_connection(link->remote.native_handle(), self->server_.host)) {
      // A failed TLS set-up is turned into an error, so it closes the link like a failed connect.
      ec = asio::error::invalid_argument;
    }
    if (!ec && !link->closed) {
      co_await link->remote.async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || link->closed) {
      // The agent's connection is dropped, so it gets no relay through this server.
      link->close();
      co_return;
    }
    // One direction runs as its own coroutine and the other inside carry. Whichever ends first
    // closes the link, which fails the other's pending operation.
    asio::co_spawn(self->strand_, pump(link, link->local, link->remote), asio::detached);
    co_await pump(link, link->remote, link->local);
  }

  // One direction of a link; its end closes the whole link.
  template <class From, class To>
  static awaitable<void> pump(std::shared_ptr<Link> link, From& from, To& to) {
    std::array<char, 16 * 1024> buffer;
    boost::system::error_code ec;
    while (!link->closed) {
      const std::size_t got =
          co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      // The whole chunk is written before the next read, so a slow side stalls the other direction
      // instead of buffering without bound.
      co_await asio::async_write(to, asio::buffer(buffer, got), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
    }
    link->close();
  }

  Strand strand_;
  std::shared_ptr<asio::ssl::context> context_;
  HostPort server_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Only for close(), to reach the links still alive; ownership stays with the coroutines.
  std::vector<std::weak_ptr<Link>> links_;
};

}  // namespace

Result<std::shared_ptr<TurnTlsBridge>> TurnTlsBridge::open(boost::asio::any_io_executor executor, HostPort server) {
  // One context for every bridge: the trusted roots are the program's own.
  static std::once_flag once;
  // Made once for all threads. A failure is kept too, so every later open fails with the same
  // error.
  static Result<std::shared_ptr<asio::ssl::context>> context = failure("not made");
  std::call_once(once, [] { context = create_tls_client_context(""); });
  if (!context) {
    return failure(context.error());
  }
  // Each bridge gets its own strand on the given executor.
  auto bridge = std::make_shared<Bridge>(asio::make_strand(std::move(executor)), *context, std::move(server));
  if (auto listening = bridge->listen(); !listening) {
    return failure(listening.error());
  }
  return std::shared_ptr<TurnTlsBridge>(std::move(bridge));
}

}  // namespace quillbay::webrtc_detail
