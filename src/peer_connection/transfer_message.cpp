#include "peer_connection/transfer_message.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace quillbay {
namespace {

constexpr std::string_view WHOLE_MESSAGE = "internally tagged enum TransferMessage";
constexpr std::array<std::string_view, 4> VARIANTS = {"start", "complete", "acknowledged", "error"};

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
  auto tagged = json::split_tag(std::move(*value), "type", WHOLE_MESSAGE);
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
  return failure(json::unknown_variant_text(tag, VARIANTS));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) {
        low = 0xA0;
      } else if (lead == 0xED) {
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;
      }
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an invalid or missing continuation
    // byte ends it and yields one replacement character.
    std::size_t j = i + 1;
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k, ++j) {
      if (j >= n) {
        valid = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(bytes.substr(i, length));
    } else {
      out += REPLACEMENT;
    }
    i = j;
  }
  return out;
}

}  // namespace quillbay
