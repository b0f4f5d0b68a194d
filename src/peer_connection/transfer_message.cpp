#include "peer_connection/transfer_message.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace quillbay {
namespace {

constexpr std::string_view whole_message = "internally tagged enum TransferMessage";
constexpr std::array<std::string_view, 4> message_types = {"start", "complete", "acknowledged", "error"};

Result<TransferMessage> deserialize_transfer_start(const json::Value& rest) {
  TransferStart m;
  if (auto read = json::read_struct(rest, "struct variant TransferMessage::Start",
                                    {json::field("transferId", m.transfer_id), json::field("fileName", m.file_name),
                                     json::field("fileSize", m.file_size), json::field("chunkSize", m.chunk_size)});
      !read) {
    return failure(read.error().text());
  }
  return m;
}

Result<TransferMessage> deserialize_transfer_complete(const json::Value& rest) {
  TransferComplete m;
  if (auto read = json::read_struct(rest, "struct variant TransferMessage::Complete",
                                    {json::field("transferId", m.transfer_id), json::field("sha256", m.sha256)});
      !read) {
    return failure(read.error().text());
  }
  return m;
}

Result<TransferMessage> deserialize_transfer_acknowledged(const json::Value& rest) {
  TransferAcknowledged m;
  if (auto read = json::read_struct(rest, "struct variant TransferMessage::Acknowledged",
                                    {json::field("transferId", m.transfer_id)});
      !read) {
    return failure(read.error().text());
  }
  return m;
}

Result<TransferMessage> deserialize_transfer_error(const json::Value& rest) {
  TransferError m;
  if (auto read = json::read_struct(rest, "struct variant TransferMessage::Error",
                                    {json::field("transferId", m.transfer_id), json::field("message", m.message)});
      !read) {
    return failure(read.error().text());
  }
  return m;
}

}  // namespace

Result<std::string> serialize_transfer_message(const TransferMessage& message) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, TransferStart>) {
          object["type"] = "start";
          object["transferId"] = m.transfer_id;
          object["fileName"] = m.file_name;
          object["fileSize"] = m.file_size;
          object["chunkSize"] = m.chunk_size;
        } else if constexpr (std::is_same_v<T, TransferComplete>) {
          object["type"] = "complete";
          object["transferId"] = m.transfer_id;
          object["sha256"] = m.sha256;
        } else if constexpr (std::is_same_v<T, TransferAcknowledged>) {
          object["type"] = "acknowledged";
          object["transferId"] = m.transfer_id;
        } else {
          object["type"] = "error";
          object["transferId"] = m.transfer_id;
          object["message"] = m.message;
        }
      },
      message);
  try {
    std::string text;
    text.reserve(128);
    text = object.dump();
    return text;
  } catch (const nlohmann::ordered_json::exception& ex) {
    return failure(ex.what());
  }
}

Result<TransferMessage> deserialize_transfer_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return failure(value.error().text());
  }
  auto tagged = json::split_tag(std::move(*value), "type", whole_message);
  if (!tagged) {
    return failure(tagged.error().text());
  }
  const std::string& tag = tagged->tag;
  if (tag == "start") {
    return deserialize_transfer_start(tagged->rest);
  }
  if (tag == "complete") {
    return deserialize_transfer_complete(tagged->rest);
  }
  if (tag == "acknowledged") {
    return deserialize_transfer_acknowledged(tagged->rest);
  }
  if (tag == "error") {
    return deserialize_transfer_error(tagged->rest);
  }
  return failure(json::unknown_variant_text(tag, message_types));
}

}  // namespace quillbay
