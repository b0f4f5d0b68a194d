#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "base/result.hpp"
#include "http/client.hpp"
#include "records/signing_key.hpp"

namespace quillbay {

// The four authentication header values of one signed request.
struct RequestAuthentication {
  std::string device_id;
  std::string timestamp;  // Unix milliseconds, decimal
  std::string nonce;      // UUID v4, hyphenated lower case
  std::string signature;  // Base64 Ed25519 signature, 88 characters
};

// Whole milliseconds from the Unix epoch to `since_epoch`; nullopt when that
// lies before the epoch or does not fit in 64 bits.
std::optional<std::uint64_t> unix_millis(std::chrono::system_clock::duration since_epoch);

// The wall clock in Unix milliseconds.
Result<std::uint64_t> current_timestamp_millis();

// The canonical text of a JSON value: no white space, object members in
// ascending byte order of their keys, strings escaped as the compact writer
// escapes them.
Result<std::string> canonicalize_json(const nlohmann::ordered_json& value);
Result<std::string> canonicalize_json(const nlohmann::json& value);

namespace detail {
// The body as a JSON value, or why it could not be converted.
using BodyValue = Result<nlohmann::ordered_json>;
Result<RequestAuthentication> sign_request(std::string_view method, std::string_view path, std::string_view device_id,
                                           const Ed25519PrivateKey& signing_key, const std::optional<BodyValue>& body);
// The same with a given timestamp and nonce in place of the clock and a fresh one.
Result<RequestAuthentication> sign_request_with(std::string_view method, std::string_view path,
                                                std::string_view device_id, const Ed25519PrivateKey& signing_key,
                                                const std::optional<BodyValue>& body, std::string timestamp,
                                                std::string nonce);
}  // namespace detail

// Signs a request without a body.
inline Result<RequestAuthentication> sign_request(std::string_view method, std::string_view path,
                                                  std::string_view device_id, const Ed25519PrivateKey& signing_key) {
  return detail::sign_request(method, path, device_id, signing_key, std::nullopt);
}

// Signs a request whose body is `body`: any value that converts to JSON.
template <class Body>
Result<RequestAuthentication> sign_request(std::string_view method, std::string_view path, std::string_view device_id,
                                           const Ed25519PrivateKey& signing_key, const Body& body) {
  detail::BodyValue value;
  try {
    value = nlohmann::ordered_json(body);
  } catch (const std::exception& e) {
    value = failure(e.what());
  }
  return detail::sign_request(method, path, device_id, signing_key, std::optional<detail::BodyValue>(std::move(value)));
}

// Adds X-Quillbay-Device-Id, -Timestamp, -Nonce and -Signature, in this order.
HttpRequest apply_authentication_headers(HttpRequest request, RequestAuthentication authentication);

// One request to the API, signed over its method, path and body.
struct SignedRequest {
  std::string method;
  std::string path;                            // from "/", signed as it is and appended to the base address
  std::optional<nlohmann::ordered_json> body;  // sent as compact JSON
};

// Signs `request` as `device_id` with `signing_key`, which is used before the
// first suspension, and sends it to the API at `base_url`. A signing failure
// is returned as it is; a body that cannot be written and a request that gets
// no answer fail with `send_failure` followed by the cause.
boost::asio::awaitable<Result<HttpResponse>> send_signed_request(const HttpsClient& client, std::string_view base_url,
                                                                 SignedRequest request, std::string_view device_id,
                                                                 const Ed25519PrivateKey& signing_key,
                                                                 std::string_view send_failure);

// "method:path:device id:timestamp:nonce:body hash", with the method and
// path trimmed of Unicode white space and the method upper-cased.
std::string string_to_sign(std::string_view method, std::string_view path, std::string_view device_id,
                           std::string_view timestamp, std::string_view nonce, std::string_view body_sha256_hex);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace quillbay
