#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbay {

using Bytes = std::vector<std::uint8_t>;

// One page file: its key ("/index.html", "/assets/index-….js") and the Brotli
// stream of its whole content.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> data;
};

// Further script hashes that apply to one page only.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The page files compiled into the program (generated at build time from the
// built page) with the script hashes of the page's policy. Constant data; safe
// to read from several threads at once.
struct EmbeddedAssetTable {
  std::span<const AssetEntry> rows;
  // "'sha256-<Base64>'" of each module script, applying to every page.
  std::span<const std::string_view> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;

  // Nothing to prepare.
  void setup() const {}
  // The file's uncompressed bytes, decompressed on every call. Nothing when
  // no key matches exactly or when its data does not decode.
  std::optional<Bytes> get(std::string_view key) const;
  // Every key with its uncompressed bytes (rows that do not decode are left out).
  std::vector<std::pair<std::string, Bytes>> list() const;
  // The global hashes followed by the page's own, if it has a row.
  std::vector<std::string> script_hashes(std::string_view page) const;
};

// The product's page (generated).
const EmbeddedAssetTable& embedded_page_table();

}  // namespace quillbay
