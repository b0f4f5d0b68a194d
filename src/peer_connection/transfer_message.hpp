#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace quillbay {

// Largest binary message the sender uses; also the "chunkSize" it announces.
inline constexpr std::size_t TRANSFER_CHUNK_SIZE = 16384;

struct TransferStart {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  bool operator==(const TransferStart&) const = default;
};

struct TransferComplete {
  std::string transfer_id;
  std::string sha256;
  bool operator==(const TransferComplete&) const = default;
};

struct TransferAcknowledged {
  std::string transfer_id;
  bool operator==(const TransferAcknowledged&) const = default;
};

struct TransferError {
  std::string transfer_id;
  std::string message;
  bool operator==(const TransferError&) const = default;
};

// A control message on the transfer data channel, tagged by "type".
using TransferMessage = std::variant<TransferStart, TransferComplete, TransferAcknowledged, TransferError>;

// Compact JSON, "type" first and then the fields in declaration order. Fails
// only on text that is not valid UTF-8.
Result<std::string> serialize_transfer_message(const TransferMessage& message);

// Reads one message in object form (with "type" anywhere among the members)
// or array form (the tag followed by the fields in declaration order).
Result<TransferMessage> deserialize_transfer_message(std::string_view text);

}  // namespace quillbay
