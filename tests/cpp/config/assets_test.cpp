/*
 * Checks the packed asset table and the way requests are answered from it. packed_sources lists
 * the same files on disk, and the tests compare their bytes with what asset_lookup and asset_serve
 * return. A request is first resolved to a table path, with /index.html as the fallback. Scripts
 * and other files are then served unchanged, while HTML gets the policy with the script hashes put
 * into it as a meta element.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include <set>

#include "app_config.h"
#include "test_files.h"

namespace kavelt::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sha256_source;

const fs::path kWebDist = KAVELT_TEST_WEB_DIST;
const fs::path kVisionDir = KAVELT_TEST_VISION_DIR;

// Every file the table should hold: table path -> file on disk.
std::map<std::string, fs::path> packed_sources() {
  std::map<std::string, fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(kWebDist)) {
    if (item.is_regular_file())
      files["/" + fs::relative(item.path(), kWebDist).generic_string()] = item.path();
  }
  // The vision kit's files lie outside the page build, so their table paths are written out by
  // hand.
  files["/mediapipe/wasm/vision_wasm_internal.js"] = kVisionDir / "vision_wasm_internal.js";
  files["/mediapipe/wasm/vision_wasm_internal.wasm"] = kVisionDir / "vision_wasm_internal.wasm";
  return files;
}

std::string main_script_path() {
  // The part of the name after index- is not fixed, so the script is found by its prefix and
  // suffix. With several matches the first in path order wins; with none the result is empty.
  for (const auto& [path, source] : packed_sources()) {
    if (path.starts_with("/assets/index-") && path.ends_with(".js")) return path;
  }
  return {};
}

TEST(Assets, TableHoldsThePageBuildAndTheVisionKitUnchanged) {
  for (const auto& [path, source] : packed_sources()) {
    const auto plain = asset_lookup(path);
    ASSERT_TRUE(plain.has_value()) << path;
    // A plain == keeps a mismatch from printing two whole files.
    EXPECT_TRUE(*plain == read_file(source)) << path;
  }
  EXPECT_EQ(asset_lookup("/mediapipe/wasm/vision_wasm_module_internal.wasm"), std::nullopt);
  EXPECT_EQ(asset_lookup("index.html"), std::nullopt);  // table paths begin with "/"
}

TEST(Assets, RequestResolution) {
  const std::string main_js = main_script_path();
  // An empty path would turn the cases built from main_js into other requests, so the test stops
  // here.
  ASSERT_FALSE(main_js.empty());
  const std::string vision_js = "/mediapipe/wasm/vision_wasm_internal.js";
  // Query and fragment are cut off, percent escapes decoded, a missing leading / added and one
  // trailing / dropped; what then names no file gives /index.html. So %2Fmediapipe/wasm/... is
  // found as /mediapipe/wasm/..., while a broken escape such as %zz or a lone % leads to the
  // fallback.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html?view=radar", "/index.html"},
      {"/index.html?view=widget#top", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/assets/", "/index.html"},  // no such file: fallback
      {"/radar", "/index.html"},    // a view name
      {"/no/such/file.js", "/index.html"},
      {main_js, main_js},
      {main_js + "?v=2#x", main_js},
      {main_js + "/", main_js},         // one trailing "/" is dropped
      {main_js + "//", "/index.html"},  // only one
      {"/mediapipe/wasm%2Fvision_wasm_internal.js", vision_js},
      {"/mediapipe%2fwasm%2fvision%5Fwasm_internal.js", vision_js},
      {"%2Fmediapipe/wasm/vision_wasm_internal.js", vision_js},
      {"/mediapipe/wasm/vision_wasm_internal.js%", "/index.html"},
      {"/%zz/%", "/index.html"},
      {"/mediapipe/wasm/vision_wasm_internal%00.js", "/index.html"},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(asset_resolve(request), expected) << request;
    // is_html follows the resolved path: /no/such/file.js is answered with the page and counts as
    // HTML.
    EXPECT_EQ(asset_serve(request).is_html, expected.ends_with(".html")) << request;
  }
}

TEST(Assets, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> served = {
      {"/index.html", "text/html"},
      {main_script_path(), "text/javascript"},
      {"/mediapipe/wasm/vision_wasm_internal.js", "text/javascript"},
      {"/mediapipe/wasm/vision_wasm_internal.wasm", "application/wasm"},
  };
  for (const auto& [path, type] : served) {
    const ServedAsset asset = asset_serve(path);
    EXPECT_EQ(asset.content_type, type) << path;
    EXPECT_EQ(asset.status, 200);
  }
  for (const auto& [path, source] : packed_sources()) {
    if (path.ends_with(".css")) {
      EXPECT_EQ(asset_serve(path).content_type, "text/css") << path;
    }
  }

  // The signature wins over the name; unknown names without one are bytes.
  EXPECT_EQ(asset_content_type("/a.js", std::string("\0asm\1\0\0\0", 8)), "application/wasm");
  EXPECT_EQ(asset_content_type("/logo.bin", "\x89PNG\r\n\x1a\n...."), "image/png");
  // Without a known signature the extension decides, in either letter case.
  EXPECT_EQ(asset_content_type("/A.JS", "let a"), "text/javascript");
  EXPECT_EQ(asset_content_type("/selfie_segmenter.tflite", "TFL3"), "application/octet-stream");
  EXPECT_EQ(asset_content_type("/noext", ""), "application/octet-stream");
}

TEST(Assets, HtmlCarriesThePolicyFirstInHead) {
  const ServedAsset page = asset_serve("index.html?view=radar");
  ASSERT_TRUE(page.is_html);
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + csp_with_script_hashes() + "\">";
  const std::size_t head = page.body.find("<head>");
  ASSERT_NE(head, std::string::npos);
  // 6 is the length of <head>. The meta must come first because a browser applies a meta policy
  // only to what follows it.
  EXPECT_EQ(page.body.substr(head + 6, meta.size()), meta);

  // Nothing else changes.
  std::string original = page.body;
  original.erase(head + 6, meta.size());
  EXPECT_EQ(original, read_file(kWebDist / "index.html"));
}

TEST(Assets, ScriptsCarryNoPolicy) {
  for (const auto& [path, source] : packed_sources()) {
    if (path.ends_with(".html")) continue;
    const ServedAsset asset = asset_serve(path);
    EXPECT_FALSE(asset.is_html) << path;
    EXPECT_TRUE(asset.body == read_file(source)) << path;
  }
}

// The hashes are computed here from the files on disk, independently of the
// packer: every packaged script, and nothing else, is admitted by hash.
TEST(Assets, PolicyAdmitsEveryPackagedScriptByHash) {
  std::set<std::string> expected = {"'self'", "'wasm-unsafe-eval'"};
  int scripts = 0;
  for (const auto& [path, source] : packed_sources()) {
    if (!path.ends_with(".js")) continue;
    expected.insert(sha256_source(read_file(source)));
    ++scripts;
  }
  // Keeps the comparison below from passing on a build without scripts.
  EXPECT_GE(scripts, 2);  // the main script and the vision kit's loader at least

  const std::string policy = csp_with_script_hashes();
  const std::string base = build_app_context().value().csp;
  const std::string marker = "script-src ";
  const std::size_t start = policy.find(marker);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = policy.find(';', start);
  std::set<std::string> sources;
  std::istringstream tokens(policy.substr(start + marker.size(), end - start - marker.size()));
  for (std::string token; tokens >> token;) sources.insert(token);
  EXPECT_EQ(sources, expected);
  // A set drops duplicates, so this also needs every script to have a hash of its own: three
  // scripts give five sources.
  EXPECT_EQ(sources.size(), scripts + 2u);

  // The other directives are the configured ones, unchanged.
  EXPECT_EQ(policy.substr(0, start), base.substr(0, start));
  // The configured script-src is shorter, so its end is looked up again instead of using end.
  EXPECT_EQ(policy.substr(end), base.substr(base.find(';', start)));
}

// The meta goes after the head tag, whatever its letter case or attributes, else after the html
// tag, else after the doctype, else at the very start. A header element does not count as head.
// Ampersands and double quotes in the policy are escaped for the attribute.
TEST(Assets, PolicyMetaPlacement) {
  const std::string m = "<meta http-equiv=\"Content-Security-Policy\" content=\"p &amp; &quot;q&quot;\">";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!doctype html><html><head><meta charset=\"UTF-8\"></head></html>",
       "<!doctype html><html><head>" + m + "<meta charset=\"UTF-8\"></head></html>"},
      {"<HTML><HEAD lang=\"zh\">x</HEAD>", "<HTML><HEAD lang=\"zh\">" + m + "x</HEAD>"},
      {"<html><body><header>x</header></body></html>",
       "<html>" + m + "<body><header>x</header></body></html>"},
      {"<!DOCTYPE html><p>x", "<!DOCTYPE html>" + m + "<p>x"},
      {"x", m + "x"},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(html_with_policy(html, "p & \"q\""), expected) << html;
}

}  // namespace
}  // namespace kavelt::config
