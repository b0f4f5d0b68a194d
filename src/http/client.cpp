#include "http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/tls.hpp"
#include "http/url.hpp"

// GCC 12 at -O2 wrongly reports Asio's coroutine frame allocator as a
// mismatched new/delete pair (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillbay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view text) {
  return std::ranges::none_of(text, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t mib = 1024 * 1024;
  if (bytes != 0 && bytes % mib == 0) {
    return std::to_string(bytes / mib) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string describe_duration(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 != 0) {
    return std::to_string(ms) + " ms";
  }
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

// Closes a connection that makes no progress: each step, begun with
// restart(), has to end within the limit. The strand of the socket runs the
// timer too, so the close never races an operation on the socket.
class ProgressWatch {
 public:
  ProgressWatch(tcp::socket& socket, std::chrono::steady_clock::duration limit)
      : state_(std::make_shared<State>(&socket)), timer_(socket.get_executor()), limit_(limit) {}
  ~ProgressWatch() { state_->socket = nullptr; }
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  void restart() {
    const std::uint64_t generation = ++state_->generation;
    timer_.expires_after(limit_);
    // A wait that ended before it was cancelled may still run: only the
    // latest one counts.
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (ec || generation != state->generation || state->socket == nullptr) {
        return;
      }
      state->stalled = true;
      boost::system::error_code ignored;
      state->socket->close(ignored);
    });
  }

  bool stalled() const { return state_->stalled; }
  std::string stall_text(const std::string& step) const { return step + " stalled for " + describe_duration(limit_); }

 private:
  struct State {
    explicit State(tcp::socket* s) : socket(s) {}
    tcp::socket* socket;
    std::uint64_t generation = 0;
    bool stalled = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration limit_;
};

// One request on a connection of its own, on the strand it runs on.
asio::awaitable<Result<HttpResponse>> exchange(std::shared_ptr<asio::ssl::context> tls, HttpsLimits limits,
                                               ParsedUrl url, HttpRequest request) {
  const std::string where = url.host_header();
  asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, *tls);
  boost::system::error_code ignored;
  if (auto connected = co_await connect_socket(stream.next_layer(), url.host, url.port, where); !connected) {
    co_return failure(std::move(connected.error()));
  }
  ProgressWatch watch(stream.next_layer(), limits.stall_limit);
  watch.restart();
  if (auto handshake = co_await handshake_tls(stream, url.host, where); !handshake) {
    stream.next_layer().close(ignored);
    co_return failure(watch.stalled() ? watch.stall_text("the TLS handshake with " + where)
                                      : std::move(handshake.error()));
  }

  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(url.target);
  message.version(11);
  message.set(http::field::host, where);
  for (const auto& h : request.headers) {
    message.insert(h.name, h.value);
  }
  if (request.body) {
    message.body() = std::move(*request.body);
  }
  if (request.body || request.method == "POST" || request.method == "PATCH" || request.method == "PUT") {
    message.content_length(message.body().size());
  }

  watch.restart();
  auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
  if (write_error) {
    stream.next_layer().close(ignored);
    co_return failure(watch.stalled() ? watch.stall_text("sending the request to " + where)
                                      : "could not send the request to " + where + ": " + write_error.message());
  }

  const std::string answer = "the response from " + where;
  const std::string too_large = answer + " is larger than " + describe_size(limits.max_body_bytes);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.max_body_bytes);
  // One read at a time, so that each has the stall limit to itself.
  while (!parser.is_header_done()) {
    watch.restart();
    auto [header_error, header_bytes] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (header_error) {
      stream.next_layer().close(ignored);
      if (watch.stalled()) {
        co_return failure(watch.stall_text(answer));
      }
      if (header_error == http::error::body_limit) {
        co_return failure(too_large);  // announced by its length
      }
      co_return failure("could not read the response from " + where + ": " + header_error.message());
    }
  }

  HttpResponse response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    response.headers.push_back(HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  while (!parser.is_done()) {
    watch.restart();
    auto [body_error, body_bytes] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (body_error) {
      stream.next_layer().close(ignored);
      if (watch.stalled()) {
        co_return failure(watch.stall_text(answer));
      }
      if (body_error == http::error::body_limit) {
        co_return failure(too_large);
      }
      response.body = failure("could not read the response body: " + body_error.message());
      co_return response;
    }
  }
  response.body = std::move(parser.get().body());
  // Connections are not reused; no TLS close_notify exchange, which could wait
  // forever on a silent peer.
  stream.next_layer().close(ignored);
  co_return response;
}

}  // namespace

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
  return *this;
}

HttpRequest& HttpRequest::json(std::string text) {
  header("content-type", "application/json");
  body = std::move(text);
  return *this;
}

HttpsClient::HttpsClient(std::shared_ptr<asio::ssl::context> tls, HttpsLimits limits)
    : tls_(std::move(tls)), limits_(limits) {}

Result<std::shared_ptr<HttpsClient>> create_https_client(std::string_view extra_root_certificates) {
  auto tls = create_tls_client_context(extra_root_certificates);
  if (!tls) {
    return failure(tls.error());
  }
  return std::make_shared<HttpsClient>(std::move(*tls));
}

asio::awaitable<Result<HttpResponse>> HttpsClient::send(HttpRequest request) const {
  auto url = parse_url(request.url);
  if (!url) {
    co_return failure(url.error());
  }
  if (url->scheme != "https") {
    co_return failure("invalid address `" + request.url + "`: not an https address");
  }
  if (!is_token(request.method)) {
    co_return failure("invalid request method `" + request.method + "`");
  }
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) {
      co_return failure("invalid header name `" + h.name + "`");
    }
    if (!is_header_value(h.value)) {
      co_return failure("invalid value for header `" + h.name + "`");
    }
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, exchange(tls_, limits_, std::move(*url), std::move(request)),
                                    asio::use_awaitable);
}

}  // namespace quillbay
