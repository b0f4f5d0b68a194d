/*
 * Implements request signing for the API. The body is reduced to canonical JSON and hashed with
 * SHA-256. The hash is joined with the method, path, device id, a millisecond timestamp and a
 * random UUID nonce into a colon-separated string, which the device's Ed25519 key signs.
 * send_signed_request signs, writes the body as compact JSON, adds the four X-Quillbay headers and
 * sends the request through the HTTPS client. The clock reading is rejected when it lies before
 * the epoch or needs more than 64 bits of milliseconds.
 */
#include "http/authentication.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include <openssl/evp.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "http/url.hpp"
#include "json/writer.hpp"
#include "text/encoding.hpp"
#include "text/utf8.hpp"

namespace quillbay {
namespace {

// Recurses so that keys are sorted at every depth while array elements keep their order; scalars,
// strings included, go through the compact writer, which supplies the escaping.
template <class Json>
Result<std::string> canonical(const Json& value) {
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      auto text = canonical(item);
      if (!text) {
        return text;
      }
      if (!first) {
        out += ',';
      }
      first = false;
      out += *text;
    }
    out += ']';
    return out;
  }
  if (value.is_object()) {
    // Pointers avoid copying the keys; they stay valid because value is never modified here.
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      keys.push_back(&it.key());
    }
    // Bytewise, as unsigned bytes; a prefix sorts first.
    std::ranges::sort(keys, [](const std::string* a, const std::string* b) {
      return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
      });
    });
    std::string out = "{";
    bool first = true;
    for (const std::string* key : keys) {
      // Each key is written as a JSON string, so its quotes and escapes match those of string
      // values.
      auto key_text = json::write(json::Ordered(*key), json::Layout::compact);
      if (!key_text) {
        return failure("Could not serialize canonical JSON key: " + key_text.error());
      }
      auto value_text = canonical(value.at(*key));
      if (!value_text) {
        return value_text;
      }
      if (!first) {
        out += ',';
      }
      first = false;
      out += *key_text;
      out += ':';
      out += *value_text;
    }
    out += '}';
    return out;
  }
  auto text = json::write(json::Ordered(value), json::Layout::compact);
  if (!text) {
    return failure("Could not canonicalize JSON value: " + text.error());
  }
  return text;
}

}  // namespace

std::optional<std::uint64_t> unix_millis(std::chrono::system_clock::duration since_epoch) {
  using namespace std::chrono;
  if (since_epoch < system_clock::duration::zero()) {
    return std::nullopt;
  }
  // A 128-bit count keeps the conversion from overflowing before the range check; duration_cast
  // truncates, so 1.9 ms after the epoch gives 1.
  const __int128 millis = duration_cast<duration<__int128, std::milli>>(since_epoch).count();
  if (millis > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(millis);
}

Result<std::uint64_t> current_timestamp_millis() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  // Checked here as well as in unix_millis so the message can say how far before the epoch the
  // clock reads, in nanoseconds.
  if (since_epoch < system_clock::duration::zero()) {
    return failure("Could not determine the current time: the system clock reads " +
                   std::to_string(-duration_cast<nanoseconds>(since_epoch).count()) + " ns before the Unix epoch");
  }
  const auto millis = unix_millis(since_epoch);
  if (!millis) {
    return failure("The current timestamp is too large.");
  }
  return *millis;
}

Result<std::string> canonicalize_json(const nlohmann::ordered_json& value) { return canonical(value); }
Result<std::string> canonicalize_json(const nlohmann::json& value) { return canonical(value); }

std::string sha256_hex(std::string_view bytes) {
  // SHA-256 yields 32 bytes, so the hex text is 64 characters.
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return text::to_hex(digest);
}

std::string string_to_sign(std::string_view method, std::string_view path, std::string_view device_id,
                           std::string_view timestamp, std::string_view nonce, std::string_view body_sha256_hex) {
  std::string upper(text::trim_unicode_white_space(method));
  // Only ASCII a–z are upper-cased, by subtracting 32; other bytes pass through, so " post "
  // becomes "POST".
  std::ranges::transform(upper, upper.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  std::string out = upper;
  // Device id, timestamp, nonce and hash are joined untrimmed: method GET, path /v1/devices, id
  // d1, timestamp 1234, nonce n and hash h give "GET:/v1/devices:d1:1234:n:h".
  for (std::string_view part : {text::trim_unicode_white_space(path), device_id, timestamp, nonce, body_sha256_hex}) {
    out += ':';
    out += part;
  }
  return out;
}

namespace detail {

Result<RequestAuthentication> sign_request(std::string_view method, std::string_view path, std::string_view device_id,
                                           const Ed25519PrivateKey& signing_key, const std::optional<BodyValue>& body) {
  auto timestamp = current_timestamp_millis();
  if (!timestamp) {
    return failure(timestamp.error());
  }
  return sign_request_with(method, path, device_id, signing_key, body, std::to_string(*timestamp),
                           boost::uuids::to_string(boost::uuids::random_generator()()));
}

Result<RequestAuthentication> sign_request_with(std::string_view method, std::string_view path,
                                                std::string_view device_id, const Ed25519PrivateKey& signing_key,
                                                const std::optional<BodyValue>& body, std::string timestamp,
                                                std::string nonce) {
  // Without a body the hashed text stays empty, so the hash is that of zero bytes, not of "null".
  std::string canonical_body;
  if (body) {
    // A conversion error caught by the template sign_request arrives here as a failed value inside
    // a present optional.
    if (!body->has_value()) {
      return failure("Could not serialize the authenticated request body: " + body->error());
    }
    auto text = canonicalize_json(**body);
    if (!text) {
      return failure(text.error());
    }
    canonical_body = std::move(*text);
  }

  const std::string message = string_to_sign(method, path, device_id, timestamp, nonce, sha256_hex(canonical_body));

  const auto signature = signing_key.sign(message);
  return RequestAuthentication{std::string(device_id), std::move(timestamp), std::move(nonce),
                               text::to_base64(signature)};
}

}  // namespace detail

HttpRequest apply_authentication_headers(HttpRequest request, RequestAuthentication authentication) {
  request.header("X-Quillbay-Device-Id", std::move(authentication.device_id));
  request.header("X-Quillbay-Timestamp", std::move(authentication.timestamp));
  request.header("X-Quillbay-Nonce", std::move(authentication.nonce));
  request.header("X-Quillbay-Signature", std::move(authentication.signature));
  return request;
}

boost::asio::awaitable<Result<HttpResponse>> send_signed_request(const HttpsClient& client, std::string_view base_url,
                                                                 SignedRequest request, std::string_view device_id,
                                                                 const Ed25519PrivateKey& signing_key,
                                                                 std::string_view send_failure) {
  // Signing runs before the first co_await, so signing_key is read only before the coroutine
  // suspends.
  auto authentication = request.body ? sign_request(request.method, request.path, device_id, signing_key, *request.body)
                                     : sign_request(request.method, request.path, device_id, signing_key);
  if (!authentication) {
    co_return failure(std::move(authentication.error()));
  }
  // The address joins base_url and the path, but the signature covers only the path.
  HttpRequest message{request.method, api_address(base_url, request.path), {}, std::nullopt};
  if (request.body) {
    // The sent text keeps the body's member order, while the signature covers the canonical form
    // with sorted keys; the server must canonicalize to verify.
    auto text = json::write(*request.body, json::Layout::compact);
    if (!text) {
      co_return failure(std::string(send_failure) + text.error());
    }
    message.json(std::move(*text));
  }
  message = apply_authentication_headers(std::move(message), std::move(*authentication));
  auto response = co_await client.send(std::move(message));
  if (!response) {
    co_return failure(std::string(send_failure) + response.error());
  }
  co_return std::move(*response);
}

}  // namespace quillbay
