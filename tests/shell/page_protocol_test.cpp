/*
 * Serves the fixture page from its embedded asset table and checks what each request path resolves
 * to: the body, the content type, and the Content-Security-Policy that only HTML carries. Expected
 * bodies are read from the fixture's source files on disk, so the table and the files must match.
 * The policy comes from a shell context generated once from the same table. Tables rebuilt with
 * broken or missing rows show how lookups fail.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/page_protocol.hpp"
#include "shell/support/fixture_page.hpp"
#include "text/encoding.hpp"

namespace quillbay::testing {
namespace {

std::string fixture_file(const std::string& relative) {
  // A missing file yields an empty string, since the failed stream reads nothing.
  std::ifstream in(std::string(QUILLBAY_SOURCE_DIR) + "/tests/shell/page/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds a CSP hash source: the SHA-256 digest, base64-encoded, after sha256- inside single
// quotes.
std::string sha256_source(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + text::to_base64(std::span<const std::uint8_t>(digest, length)) + "'";
}

const ContentSecurityPolicy& policy() {
  // Generated on first use and shared by every test in this file.
  static const GeneratedContext context = generate_shell_context(fixture_page_table());
  return context.config.security.policy;
}

TEST(PageRequest, EachPathGetsItsFileOrThePageDocument) {
  const std::string document = fixture_file("index.html");
  struct Case {
    const char* path;
    std::string body;
    const char* content_type;
  };
  // Paths are decoded and normalised before the lookup; a path with no exact file, even after
  // trying an added .html, gets the page document rather than an error.
  const Case cases[] = {
      {"/", document, "text/html"},
      {"", document, "text/html"},
      {"/index.html", document, "text/html"},
      {"/index", document, "text/html"},  // through the ".html" attempt
      {"/index.html/", document, "text/html"},
      {"/no/such/folder/", document, "text/html"},
      {"/assets", document, "text/html"},  // a folder without a page of its own
      {"/assets/x.js", fixture_file("assets/x.js"), "text/javascript"},
      {"/assets/x.css", fixture_file("assets/x.css"), "text/css"},
      {"/logo.svg", fixture_file("logo.svg"), "image/svg+xml"},
      {"/frame", fixture_file("frame.html"), "text/html"},
      {"/index%2ehtml", document, "text/html"},  // decoded before the lookup
      {"/assets%2Fx.js", fixture_file("assets/x.js"), "text/javascript"},
      {"/assets\\x.js", fixture_file("assets/x.js"), "text/javascript"},
      {"//assets/./x.js", fixture_file("assets/x.js"), "text/javascript"},
      {"/assets/X.js", document, "text/html"},  // keys compare exactly
      {"/../index.html", document, "text/html"},
      {"/%", document, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = answer_page_request(fixture_page_table(), policy(), c.path);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(text(response->body), c.body);
    EXPECT_EQ(response->content_type, c.content_type);
    EXPECT_EQ(response->content_security_policy.has_value(), std::string(c.content_type) == "text/html");
  }
}

TEST(PageRequest, HtmlCarriesThePolicyWithTheModuleScriptsHash) {
  auto response = answer_page_request(fixture_page_table(), policy(), "/");
  ASSERT_TRUE(response);
  const std::string hash = sha256_source(fixture_file("assets/x.js"));
  // A 32-byte digest is 44 base64 characters; adding the 8 characters before it and the closing
  // quote makes 53.
  ASSERT_EQ(hash.size(), 53u);
  // The directives come out in alphabetical order, and the hash is appended to script-src after
  // 'self'.
  EXPECT_EQ(*response->content_security_policy,
            "base-uri 'self'; connect-src ipc:; default-src 'self'; frame-src 'none'; img-src 'self' data:; "
            "object-src 'none'; script-src 'self' " +
                hash + "; style-src 'self'");
}

TEST(EmbeddedTable, HoldsEveryFileCompressedWithTheScriptHashes) {
  const EmbeddedAssetTable& table = fixture_page_table();
  const std::vector<std::string> keys{"/assets/x.css", "/assets/x.js", "/frame.html", "/index.html", "/logo.svg"};
  std::vector<std::string> listed;
  // list returns decoded contents keyed by path, in sorted key order.
  for (const auto& [key, bytes] : table.list()) {
    listed.push_back(key);
    EXPECT_EQ(text(bytes), fixture_file(key.substr(1))) << key;
  }
  EXPECT_EQ(listed, keys);
  // Stored bytes must differ from the file, which shows the row is kept compressed.
  for (const auto& row : table.rows) {
    EXPECT_NE(std::string(row.data.begin(), row.data.end()), fixture_file(std::string(row.key.substr(1))))
        << "stored uncompressed: " << row.key;
  }
  const std::string hash = sha256_source(fixture_file("assets/x.js"));
  EXPECT_EQ(table.script_hashes("/index.html"), std::vector<std::string>{hash});
  // A page without hashes of its own still gets the hash of x.js.
  EXPECT_EQ(table.script_hashes("/no-page.html"), std::vector<std::string>{hash});
  EXPECT_FALSE(table.get("/missing.js"));
  // Keys must have their leading slash.
  EXPECT_FALSE(table.get("index.html"));
}

TEST(EmbeddedTable, ARowThatDoesNotDecodeCountsAsMissing) {
  const EmbeddedAssetTable& fixture = fixture_page_table();
  static constexpr std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  std::vector<AssetEntry> rows(fixture.rows.begin(), fixture.rows.end());
  // A whole stream cut short does not decode either.
  const AssetEntry script = *std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.key == "/assets/x.js"; });
  // Adds, under new keys, bytes that are no stream at all and the x.js row with its last byte
  // dropped.
  rows.push_back({"/broken.js", garbage});
  rows.push_back({"/cut.css", script.data.first(script.data.size() - 1)});
  const EmbeddedAssetTable table{rows, fixture.global_script_hashes, fixture.page_script_hashes};

  EXPECT_FALSE(table.get("/broken.js"));
  EXPECT_FALSE(table.get("/cut.css"));
  // list skips the undecodable rows, so the count equals the fixture's row count.
  EXPECT_EQ(table.list().size(), fixture.rows.size());
  for (const char* path : {"/broken.js", "/cut.css"}) {
    auto response = answer_page_request(table, policy(), path);
    ASSERT_TRUE(response);
    // An undecodable asset falls back to the page document, just like a missing one.
    EXPECT_EQ(response->content_type, "text/html") << path;
    EXPECT_EQ(text(response->body), fixture_file("index.html"));
  }
}

TEST(EmbeddedTable, OnlyAMissingPageDocumentIsAnError) {
  const EmbeddedAssetTable& fixture = fixture_page_table();
  std::vector<AssetEntry> rows;
  for (const auto& row : fixture.rows) {
    if (row.key != "/index.html") rows.push_back(row);
  }
  const EmbeddedAssetTable table{rows, fixture.global_script_hashes, fixture.page_script_hashes};
  // Assets are still served; only requests that would fall back to the missing page document fail.
  EXPECT_TRUE(answer_page_request(table, policy(), "/assets/x.js"));
  EXPECT_FALSE(answer_page_request(table, policy(), "/"));
  EXPECT_FALSE(answer_page_request(table, policy(), "/no/such/file"));
}

TEST(PolicyHeader, ScriptHashesExtendAnExistingScriptSource) {
  ContentSecurityPolicy policy{{"default-src", "'self'"}, {"script-src", "'self' 'wasm-unsafe-eval'"}};
  // With no hashes, the existing script-src stays as it is.
  EXPECT_EQ(policy_header(policy, {}), "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'");
  EXPECT_EQ(policy_header(policy, {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-a' 'sha256-b'");
}

}  // namespace
}  // namespace quillbay::testing
