#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"

namespace quillbay {

struct HttpHeader {
  std::string name;
  std::string value;
};

// An outgoing request being built. Headers are sent in the order added.
struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", ...
  std::string url;     // absolute https address
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;

  HttpRequest& header(std::string name, std::string value);
  // Attaches a JSON text with content-type application/json.
  HttpRequest& json(std::string text);
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
  // The whole body, or why it could not be read after the status and
  // headers had arrived.
  Result<std::string> body;
};

// What a server's answer may cost. The API's answers are small; a body over
// the limit, a step that takes longer than `stall_limit` (connecting, the TLS
// handshake, sending the request, each read of the answer) or a request that
// takes longer than `request_limit` in all fails the request.
struct HttpsLimits {
  std::size_t max_body_bytes = 1024 * 1024;
  std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(60);
};

// HTTPS/1.1 client, with the limits above. Redirects are not followed: a 3xx
// answer is returned like any other. Each request uses a connection of its
// own, verified against the trusted roots with SNI and a host check, whose
// writes go out at once (send_writes_at_once).
class HttpsClient {
 public:
  explicit HttpsClient(std::shared_ptr<boost::asio::ssl::context> tls, HttpsLimits limits = {});

  // Sends the request on the calling coroutine's executor. Fails, with the
  // client's description, when no answer arrives: an unusable address or
  // header, resolution, connection, TLS or protocol failure, an answer over
  // the size limit, one that stalled or one that took too long.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  HttpsLimits limits_;
};

// A client that trusts the embedded roots plus `extra_root_certificates`.
Result<std::shared_ptr<HttpsClient>> create_https_client(std::string_view extra_root_certificates);

// The reason phrase of the IANA status-code registry, or nullptr.
const char* http_reason_phrase(unsigned status);
// "404 Not Found"; "599 <unknown status code>" for an unregistered code.
std::string format_http_status(unsigned status);

}  // namespace quillbay
