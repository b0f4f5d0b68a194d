/*
 * Serves page files that are compiled in as Brotli streams, looking them up by exact key and
 * decompressing them on every request. No decoded bytes are cached. It also assembles a page's
 * script hashes from the global list followed by that page's own entries.
 */
#include "shell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace quillbay {

namespace {

// Brotli streams carry no size: decode in steps into a growing buffer.
std::optional<Bytes> decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  Bytes out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    const std::size_t used = out.size();
    // Each round grows the buffer by four times the input size, with a minimum of 16384; a
    // 1000-byte stream grows by 16384 per round until the decoder stops asking for more output.
    out.resize(used + std::max<std::size_t>(data.size() * 4, 16384));
    std::size_t available_out = out.size() - used;
    std::uint8_t* next_out = out.data() + used;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Trims the unused tail the decoder left, so the next round appends directly after the real
    // output.
    out.resize(out.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream asks for more input than there is.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Bytes> EmbeddedAssetTable::get(std::string_view key) const {
  for (const auto& row : rows) {
    // Returns on the first exact match; a row that fails to decode gives nothing even if a later
    // row shares its key.
    if (row.key == key) return decompress(row.data);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Bytes>> EmbeddedAssetTable::list() const {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& row : rows) {
    // Rows that fail to decode are skipped silently, so the list can be shorter than rows.
    if (auto bytes = decompress(row.data)) out.emplace_back(std::string(row.key), std::move(*bytes));
  }
  return out;
}

std::vector<std::string> EmbeddedAssetTable::script_hashes(std::string_view page) const {
  // Global hashes come first; the page's entries follow in row order, and every matching row is
  // added.
  std::vector<std::string> out(global_script_hashes.begin(), global_script_hashes.end());
  for (const auto& entry : page_script_hashes) {
    if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

}  // namespace quillbay
