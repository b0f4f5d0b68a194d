// embed_page <built page folder> <output .cpp> <function name>
//
// Writes a C++ source that defines `const quillbay::EmbeddedAssetTable&
// quillbay::<function name>()`: every file of the folder, Brotli-compressed,
// keyed by "/" and its relative path; the "'sha256-<Base64>'" hash of each
// module script that an HTML page loads; and an empty list of further hashes
// for each HTML page.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string content;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_page: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& content, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             content.size(), reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  std::string base64(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
  return "'sha256-" + base64 + "'";
}

// The sources of the module scripts that `html` loads, as keys.
std::vector<std::string> module_scripts(const std::string& html, const std::string& page_key) {
  static const std::regex tag(R"(<script\b([^>]*)>)", std::regex::icase);
  static const std::regex module_type(R"(\btype\s*=\s*["']?module["']?)", std::regex::icase);
  static const std::regex source(R"(\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) {
    const std::string attributes = (*it)[1];
    std::smatch src;
    if (!std::regex_search(attributes, module_type) || !std::regex_search(attributes, src, source)) continue;
    std::string key = src[1];
    if (key.find("://") != std::string::npos) fail(page_key + " loads a script from elsewhere: " + key);
    if (!key.starts_with('/')) key = page_key.substr(0, page_key.rfind('/') + 1) + key;
    out.push_back(key);
  }
  return out;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << (i % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_html(const std::string& key) { return key.ends_with(".html") || key.ends_with(".htm"); }

bool is_text(const std::string& key) {
  for (const char* suffix : {".html", ".htm", ".js", ".mjs", ".css", ".svg", ".json", ".txt"}) {
    if (key.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: embed_page <built page folder> <output .cpp> <function name>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];

  std::vector<File> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    files.push_back({"/" + fs::relative(it->path(), root).generic_string(), read_file(it->path())});
  }
  if (error) fail("cannot list " + root.string() + ": " + error.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  const auto find = [&](const std::string& key) {
    return std::find_if(files.begin(), files.end(), [&](const File& f) { return f.key == key; });
  };
  if (find("/index.html") == files.end()) fail(root.string() + " has no index.html");

  std::vector<std::string> hashes;
  std::vector<std::string> pages;
  for (const auto& file : files) {
    if (!is_html(file.key)) continue;
    pages.push_back(file.key);
    for (const auto& script : module_scripts(file.content, file.key)) {
      const auto found = find(script);
      if (found == files.end()) fail(file.key + " loads " + script + ", which is not among the built files");
      const std::string hash = script_hash(found->content);
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
    }
  }

  std::ostringstream out;
  out << "// Generated by embed_page from " << root.generic_string() << ". Do not edit.\n"
      << "#include \"shell/assets.hpp\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << ", " << files[i].content.size() << " bytes\n"
        << "constexpr std::uint8_t file_" << i << "[] = {";
    write_bytes(out, compress(files[i].content, is_text(files[i].key)));
    out << "\n};\n\n";
  }
  out << "constexpr quillbay::AssetEntry rows[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) out << "    {" << quoted(files[i].key) << ", file_" << i << "},\n";
  out << "};\n\nconstexpr std::string_view global_script_hashes[] = {\n";
  for (const auto& hash : hashes) out << "    " << quoted(hash) << ",\n";
  if (hashes.empty()) out << "    \"\",\n";
  out << "};\n\nconstexpr quillbay::PageScriptHashes page_script_hashes[] = {\n";
  for (const auto& page : pages) out << "    {" << quoted(page) << ", {}},\n";
  out << "};\n\n}  // namespace\n\nnamespace quillbay {\n\n"
      << "const EmbeddedAssetTable& " << function << "();\n\n"
      << "const EmbeddedAssetTable& " << function << "() {\n"
      << "  static constexpr EmbeddedAssetTable table{rows, std::span(global_script_hashes, " << hashes.size()
      << "), page_script_hashes};\n"
      << "  return table;\n}\n\n}  // namespace quillbay\n";

  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, output, error);
  if (error) fail("cannot write " + output.string() + ": " + error.message());
  return 0;
}
