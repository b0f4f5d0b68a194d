#include "http/client.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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

HttpsClient::HttpsClient(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}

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
  const std::string where = url->host_header();

  asio::ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, *tls_);
  if (auto connected = co_await connect_tls(stream, stream.next_layer(), url->host, url->port, where); !connected) {
    co_return failure(std::move(connected.error()));
  }

  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(url->target);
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

  boost::system::error_code ignored;
  auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
  if (write_error) {
    stream.next_layer().close(ignored);
    co_return failure("could not send the request to " + where + ": " + write_error.message());
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (header_error) {
    stream.next_layer().close(ignored);
    co_return failure("could not read the response from " + where + ": " + header_error.message());
  }

  HttpResponse response;
  response.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    response.headers.push_back(HttpHeader{std::string(field.name_string()), std::string(field.value())});
  }
  auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (body_error) {
    response.body = failure("could not read the response body: " + body_error.message());
  } else {
    response.body = std::move(parser.get().body());
  }
  // Connections are not reused; no TLS close_notify exchange, which could wait
  // forever on a silent peer.
  stream.next_layer().close(ignored);
  co_return response;
}

}  // namespace quillbay
