#include "http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/tls.hpp"
#include "http/url.hpp"
#include "text/quantities.hpp"

// GCC 12 at -O2 wrongly reports Asio's coroutine frame allocator as a
// mismatched new/delete pair (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillbay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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

// The time a request has: each step has to end within the stall limit, and
// all of them within the request limit. The stream's own timer closes the
// connection at the end of the step; a step that fails then ran out of time.
class RequestClock {
 public:
  RequestClock(const HttpsLimits& limits, std::string where)
      : limits_(limits),
        where_(std::move(where)),
        request_end_(std::chrono::steady_clock::now() + limits.request_limit) {}

  // The end of a step that begins now.
  std::chrono::steady_clock::time_point begin_step() {
    const auto stall_end = std::chrono::steady_clock::now() + limits_.stall_limit;
    bounded_by_request_ = request_end_ <= stall_end;
    step_end_ = bounded_by_request_ ? request_end_ : stall_end;
    return step_end_;
  }

  // Whether the step's time has run out: a step that failed then was ended
  // by the limits.
  bool ran_out() const { return std::chrono::steady_clock::now() >= step_end_; }

  std::string timeout_text(std::string_view step) const {
    if (bounded_by_request_) {
      return where_ + " did not answer within " + text::seconds_text(milliseconds(limits_.request_limit));
    }
    return std::string(step) + " stalled for " + text::seconds_text(milliseconds(limits_.stall_limit));
  }

  // `cause`, unless the step's time ran out.
  std::string step_failure(std::string_view step, std::string cause) const {
    return ran_out() ? timeout_text(step) : std::move(cause);
  }

 private:
  static std::chrono::milliseconds milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  }

  HttpsLimits limits_;
  std::string where_;
  std::chrono::steady_clock::time_point request_end_;
  std::chrono::steady_clock::time_point step_end_{};
  bool bounded_by_request_ = false;
};

// Resolves `host`; a resolution still running at `until` is cancelled.
asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>> resolve_by(
    const std::string& host, const std::string& port, std::chrono::steady_clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor, until);
  timer.async_wait([resolver](const boost::system::error_code& ec) {
    if (!ec) {
      resolver->cancel();
    }
  });
  auto resolved = co_await resolver->async_resolve(host, port, use_tuple);
  timer.cancel();
  co_return resolved;
}

// One request on a connection of its own, on the strand it runs on.
asio::awaitable<Result<HttpResponse>> exchange(std::shared_ptr<asio::ssl::context> tls, HttpsLimits limits,
                                               ParsedUrl url, HttpRequest request) {
  const std::string where = url.host_header();
  RequestClock clock(limits, where);
  TlsStream stream(co_await asio::this_coro::executor, *tls);
  beast::tcp_stream& connection = beast::get_lowest_layer(stream);

  const std::string connecting = "connecting to " + where;
  const auto connect_end = clock.begin_step();
  auto [resolve_error, endpoints] = co_await resolve_by(url.host, url.port, connect_end);
  if (resolve_error) {
    co_return failure(clock.step_failure(connecting, "could not resolve " + url.host + ": " + resolve_error.message()));
  }
  connection.expires_at(connect_end);
  auto [connect_error, endpoint] = co_await connection.async_connect(endpoints, use_tuple);
  if (connect_error) {
    co_return failure(clock.step_failure(connecting, "could not connect to " + where + ": " + connect_error.message()));
  }
  send_writes_at_once(connection.socket());

  connection.expires_at(clock.begin_step());
  if (auto handshake = co_await handshake_tls(stream, url.host, where); !handshake) {
    co_return failure(clock.step_failure("the TLS handshake with " + where, std::move(handshake.error())));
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

  connection.expires_at(clock.begin_step());
  auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
  if (write_error) {
    co_return failure(clock.step_failure("sending the request to " + where,
                                         "could not send the request to " + where + ": " + write_error.message()));
  }

  // One read at a time, so that each has the stall limit to itself. A failure
  // after the status and headers is the body's, unless the limits end it.
  const std::string answer = "the response from " + where;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.max_body_bytes);
  std::optional<std::string> body_failure;
  while (!parser.is_done()) {
    connection.expires_at(clock.begin_step());
    auto [read_error, read] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (!read_error) {
      continue;
    }
    if (read_error == http::error::body_limit) {
      co_return failure(answer + " is larger than " + text::exact_byte_count(limits.max_body_bytes));
    }
    if (clock.ran_out()) {
      co_return failure(clock.timeout_text(answer));
    }
    if (!parser.is_header_done()) {
      co_return failure("could not read the response from " + where + ": " + read_error.message());
    }
    body_failure = "could not read the response body: " + read_error.message();
    break;
  }

  HttpResponse response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    response.headers.push_back(HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  response.body = body_failure ? Result<std::string>(failure(std::move(*body_failure)))
                               : Result<std::string>(std::move(parser.get().body()));
  // Connections are not reused; the socket closes with the stream, without a
  // TLS close_notify exchange, which could wait forever on a silent peer.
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
