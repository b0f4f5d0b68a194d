#include "ice_servers/client.hpp"

#include <optional>

#include "http/authentication.hpp"
#include "text/utf8.hpp"

namespace quillbay {
namespace {

constexpr std::string_view ice_servers_path = "/api/v1/ice-servers";

// A member that may be missing (then empty) but must be a text when present.
json::Field text_or_empty(std::string_view name, std::string& out) {
  return json::custom_field(name, false, json::read_into(out, json::read_string));
}

}  // namespace

json::Expected<IceServerEntry> deserialize_ice_server_entry(const json::Value& value) {
  IceServerEntry entry;
  auto read =
      json::read_struct(value, "struct IceServerEntry",
                        {json::list_field("urls", entry.urls, json::read_string),
                         text_or_empty("username", entry.username), text_or_empty("credential", entry.credential)});
  if (!read) {
    return std::unexpected(read.error());
  }
  return entry;
}

json::Expected<std::vector<IceServerEntry>> read_ice_server_entry_list(const json::Value& value) {
  return json::read_list(value, deserialize_ice_server_entry);
}

Result<IceServerResponse> deserialize_ice_server_response(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> json::Expected<IceServerResponse> {
    IceServerResponse response;
    auto read = json::read_struct(value, "struct IceServerResponse",
                                  {json::list_field("iceServers", response.ice_servers, deserialize_ice_server_entry),
                                   json::field("expiresAt", response.expires_at)});
    if (!read) {
      return std::unexpected(read.error());
    }
    return response;
  });
}

boost::asio::awaitable<Result<IceServerResponse>> fetch_ice_servers(std::shared_ptr<const IceServerClient> client,
                                                                    std::string device_id,
                                                                    const Ed25519PrivateKey& signing_key) {
  // Named first: g++ 12 mishandles brace-built temporaries inside co_await.
  SignedRequest request{"GET", std::string(ice_servers_path), {}};
  auto response = co_await send_signed_request(*client->http_client, client->base_url, std::move(request), device_id,
                                               signing_key, "Could not request ICE server configuration: ");
  if (!response) {
    co_return failure(std::move(response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    const std::string body =
        response->body ? text::decode_utf8_lossy(*response->body) : "No response body was provided.";
    co_return failure("The ICE server request failed with status " + format_http_status(response->status) + ": " +
                      body);
  }
  if (!response->body) {
    co_return failure("The ICE server response was invalid: " + response->body.error());
  }
  auto parsed = deserialize_ice_server_response(*response->body);
  if (!parsed) {
    co_return failure("The ICE server response was invalid: error decoding response body: " + parsed.error());
  }
  co_return std::move(*parsed);
}

}  // namespace quillbay
