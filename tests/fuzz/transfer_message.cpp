// The data channel's control messages against the record rules: the same
// acceptance, values and error texts (which carry no position), a writer
// that puts "type" and the fields in order and reads back the same, and the
// lossy UTF-8 decoding that text messages go through first.

#include "peer_connection/transfer_message.hpp"
#include "fuzz/support/fuzz.hpp"
#include "fuzz/support/reference_records.hpp"
#include "text/utf8.hpp"

namespace quillbay::fuzz {
namespace {

const Rule& transfer_message_rule() {
  static const RulePtr rule = [] {
    const auto text = string_rule();
    const auto size = u64_rule();
    return tagged(
        "internally tagged enum TransferMessage", {"start", "complete", "acknowledged", "error"},
        {record("struct variant TransferMessage::Start", {required("transferId", text), required("fileName", text),
                                                          required("fileSize", size), required("chunkSize", size)}),
         record("struct variant TransferMessage::Complete", {required("transferId", text), required("sha256", text)}),
         record("struct variant TransferMessage::Acknowledged", {required("transferId", text)}),
         record("struct variant TransferMessage::Error", {required("transferId", text), required("message", text)})},
        false);
  }();
  return *rule;
}

json::Ordered canonical(const TransferMessage& message) {
  json::Ordered out = json::Ordered::object();
  if (const auto* start = std::get_if<TransferStart>(&message)) {
    out = {{"type", "start"},
           {"transferId", start->transfer_id},
           {"fileName", start->file_name},
           {"fileSize", start->file_size},
           {"chunkSize", start->chunk_size}};
  } else if (const auto* complete = std::get_if<TransferComplete>(&message)) {
    out = {{"type", "complete"}, {"transferId", complete->transfer_id}, {"sha256", complete->sha256}};
  } else if (const auto* acknowledged = std::get_if<TransferAcknowledged>(&message)) {
    out = {{"type", "acknowledged"}, {"transferId", acknowledged->transfer_id}};
  } else if (const auto* error = std::get_if<TransferError>(&message)) {
    out = {{"type", "error"}, {"transferId", error->transfer_id}, {"message", error->message}};
  }
  return out;
}

void check_lossy_decoding(std::string_view bytes) {
  const std::string text = text::decode_utf8_lossy(bytes);
  FUZZ_CHECK(is_utf8(text), printable(bytes) << " decoded to " << printable(text));
  if (is_utf8(bytes)) {
    FUZZ_CHECK(text == bytes, printable(bytes) << " changed to " << printable(text));
  }
  // Each replacement stands for at least one byte.
  std::size_t replacements = 0;
  for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 3)) {
    ++replacements;
  }
  FUZZ_CHECK(text.size() <= bytes.size() + 2 * replacements, printable(bytes));
}

}  // namespace

QB_FUZZ_TARGET(text) {
  check_lossy_decoding(text);

  const auto reference = check_text(text, transfer_message_rule());
  const auto message = deserialize_transfer_message(text);
  expect_same(text, reference, message ? std::optional(canonical(*message)) : std::nullopt,
              message ? std::nullopt : std::optional(message.error()), false);
  if (message) {
    const auto written = serialize_transfer_message(*message);
    if (!written) {
      // Only text that is not UTF-8 cannot be written.
      FUZZ_CHECK(!is_utf8(text), written.error() << ": " << printable(text));
      return;
    }
    FUZZ_CHECK(*written == canonical(*message).dump(), printable(*written));
    const auto again = deserialize_transfer_message(*written);
    FUZZ_CHECK(again && *again == *message, printable(*written));
  }
}

}  // namespace quillbay::fuzz
