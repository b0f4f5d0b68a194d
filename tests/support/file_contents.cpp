/*
 * Produces and checks test file contents. Seeded shift-xor generators fill files or strings
 * deterministically. SHA-256 through OpenSSL's EVP interface, rendered as hex by text::to_hex,
 * lets a test compare what was written with what arrived.
 */
#include "support/file_contents.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <vector>

#include "text/encoding.hpp"

namespace quillbay::testing {

namespace fs = std::filesystem;

VoidResult write_random_file(const fs::path& file, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return failure("could not create " + file.string());
  // One block of 2^17 words (1 MiB) is refilled per pass, and only its first n bytes are written;
  // for 1,500,000 bytes the passes write 1,048,576 then 451,424.
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  out.close();
  if (!out) return failure("could not write " + file.string());
  return {};
}

Result<std::string> sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return failure("could not open " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return failure("no SHA-256");
  std::vector<char> buffer(1 << 20);
  // Reading stops at end of file, and the last, short read still hashes its gcount bytes; bad()
  // afterwards separates a read error from the normal end.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return failure("could not read " + file.string());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  return text::to_hex(std::span<const std::uint8_t>(digest.data(), size));
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Each byte is the low 8 bits of the state; a seed of 0 stays 0 through every shift and xor, so
  // it yields all-zero bytes.
  std::uint32_t x = seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return text::to_hex(std::span<const std::uint8_t>(digest.data(), size));
}

}  // namespace quillbay::testing
