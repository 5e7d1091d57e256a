/*
 * Checks the compiled-in application context and the content-security-policy helper, then packs a
 * small site with the external tool named by OVS_MKASSETS and reads the blob back through
 * config::AssetTable. The packing test writes files into a per-process temporary folder, runs the
 * tool, loads the blob into a string and opens a table over it. It then checks the sort order,
 * MIME types, inline-script hashes, compression and rejection of corrupt input. A helper computes
 * expected hashes in the same quoted base64 form. The last test uses the table linked into the
 * binary and skips when it is empty.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/config.h"

namespace fs = std::filesystem;

TEST(Config, ContextValues) {
  // Every field is compared to a fixed literal, so any change to the window, colour or policy in
  // the configuration must be mirrored here.
  auto c = config::build_context();
  EXPECT_EQ(c.product_name, "Orvellascope");
  EXPECT_EQ(c.identifier, "app.quintora.player");
  EXPECT_EQ(c.version, "0.1.80");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "app/index.html");
  EXPECT_EQ(c.window.width, 1280u);
  EXPECT_EQ(c.window.height, 760u);
  EXPECT_EQ(c.window.min_width, 480u);
  EXPECT_EQ(c.window.min_height, 320u);
  EXPECT_TRUE(c.window.center);
  EXPECT_EQ(c.window.background.r, 11);
  EXPECT_EQ(c.window.background.g, 13);
  EXPECT_EQ(c.window.background.b, 18);
  EXPECT_EQ(c.window.background.a, 255);
  EXPECT_EQ(c.csp,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; media-src 'self' blob: http://127.0.0.1:* http: https:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* https: wss:; font-src 'self'; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

TEST(Config, HashesGoIntoScriptSrc) {
  // The hashes are appended in the given order, space separated, at the end of the script-src
  // source list before its semicolon; other directives stay untouched.
  EXPECT_EQ(config::policy_with_hashes("default-src 'self'; script-src 'self'; object-src 'none'",
                                       {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; object-src 'none'");
  // With script-src last and no trailing semicolon, the hash still goes at the very end of the
  // string.
  EXPECT_EQ(config::policy_with_hashes("script-src 'self'", {"'sha256-a'"}), "script-src 'self' 'sha256-a'");
}

// Builds the token form expected in page_hashes: SHA-256 of the bytes, base64 encoded, wrapped as
// 'sha256-...' in single quotes.
static std::string sha256_b64(const std::string& s) {
  unsigned char d[32];
  unsigned int n;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b[64];
  // 32 digest bytes encode to 44 base64 characters (11 groups of 4, the last padded), which fits
  // the 64-byte buffer; the returned k excludes the terminating NUL.
  int k = EVP_EncodeBlock(b, d, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b), k) + "'";
}

TEST(AssetTable, PackAndReadBack) {
  // The process id keeps concurrent test runs from sharing one folder.
  fs::path dir = fs::temp_directory_path() / ("ovs-assets-" + std::to_string(::getpid()));
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "guide" / "x");
  const std::string inline_js = "console.log('hi')";
  std::ofstream(dir / "app" / "index.html") << "<html><script type=module src=\"/assets/app.js\"></script></html>";
  std::ofstream(dir / "guide" / "x" / "index.html")
      << "<html><SCRIPT>" << inline_js << "</SCRIPT><script type=\"application/ld+json\">{}</script></html>";
  std::string big(300000, 'a');
  // Every seventh byte varies so the file is not one long run, yet it stays repetitive enough for
  // the check below that expects its compressed form to be under half the size.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir / "app" / "big.js") << big;
  // The explicit length keeps the leading NUL that a plain literal conversion would cut off.
  std::ofstream(dir / "engine.wasm") << std::string("\0asm", 4);

  fs::path blob = dir / "table.blob";
  std::string cmd = std::string(OVS_MKASSETS) + " " + dir.string() + " " + blob.string() + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(blob, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto table = config::AssetTable::open(data);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->size(), 4u);
  // Entries must be in strictly ascending path order, which also rules out duplicate paths.
  for (std::size_t i = 1; i < table->size(); ++i) EXPECT_LT(table->at(i - 1).path, table->at(i).path);

  auto page = table->load("/app/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  // The player page has only an external module script, so no inline hash is expected.
  EXPECT_TRUE(page->page_hashes.empty());
  auto guide = table->load("/guide/x/index.html");
  ASSERT_TRUE(guide);
  // Exactly one hash is expected, so the upper-case inline SCRIPT counts and the ld+json block
  // does not.
  EXPECT_EQ(guide->page_hashes, std::vector<std::string>{sha256_b64(inline_js)});
  auto js = table->load("/app/big.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->bytes, big);
  EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
  // find returns the stored entry without decoding it; its brotli view is the compressed body as
  // it sits in the blob.
  EXPECT_LT(table->find("/app/big.js")->brotli.size(), big.size() / 2);
  EXPECT_EQ(table->load("/engine.wasm")->mime, "application/wasm");

  EXPECT_FALSE(table->load("/app/missing.html"));
  // Lookups need the leading slash and an exact match, so a relative path or a trailing slash
  // finds nothing.
  EXPECT_FALSE(table->load("app/index.html"));
  EXPECT_FALSE(table->load("/app/index.html/"));

  // A corrupt table is refused as a whole; a corrupt file fails only itself.
  EXPECT_FALSE(config::AssetTable::open(data.substr(0, 20)));
  std::string damaged = data;
  auto e = table->find("/app/big.js");
  // The brotli view points into data itself, so the pointer difference is the body's offset in the
  // blob, and the same offset is then damaged in the copy.
  std::size_t at = static_cast<std::size_t>(e->brotli.data() - data.data());
  // Two bytes inside the compressed body are flipped; the table must still open, with only this
  // entry failing to load.
  damaged[at + 10] ^= 0x55;
  damaged[at + 11] ^= 0x55;
  auto t2 = config::AssetTable::open(damaged);
  ASSERT_TRUE(t2);
  EXPECT_FALSE(t2->load("/app/big.js"));
  EXPECT_TRUE(t2->load("/app/index.html"));
  fs::remove_all(dir);
}

TEST(AssetTable, LinkedTableServesThePlayerPage) {
  const auto& t = config::AssetTable::linked();
  // An empty linked table means no web build was packed in, so the test is skipped rather than
  // failed.
  if (t.size() == 0) GTEST_SKIP() << "the web build was not packed into this binary";
  auto page = t.load("/app/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<html"), std::string::npos);
}
