#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "records/signing_key.hpp"

namespace quillbay {

// One STUN or TURN server as the API describes it.
struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServerEntry&, const IceServerEntry&) = default;
};

struct IceServerResponse {
  std::vector<IceServerEntry> ice_servers;
  std::uint64_t expires_at = 0;  // Unix milliseconds
};

struct IceServerClient {
  std::string base_url;
  std::shared_ptr<HttpsClient> http_client;
};

// One signed GET of the ICE-server list. The key is used before the first
// suspension; the caller keeps it alive while awaiting.
boost::asio::awaitable<Result<IceServerResponse>> fetch_ice_servers(std::shared_ptr<const IceServerClient> client,
                                                                    std::string device_id,
                                                                    const Ed25519PrivateKey& signing_key);

// Readers of the answer body; failures carry " at line L column C".
Result<IceServerResponse> deserialize_ice_server_response(std::string_view text);
json::Expected<std::vector<IceServerEntry>> read_ice_server_entry_list(const json::Value& value);
json::Expected<IceServerEntry> deserialize_ice_server_entry(const json::Value& value);

}  // namespace quillbay
