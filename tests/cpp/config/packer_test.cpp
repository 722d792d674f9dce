// The packer on small fixtures: the hash lists it writes into the table and
// the inputs it refuses.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include "test_files.h"

namespace kavelt::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sha256_source;

// Each test lays out a small page directory, runs the packer executable on it and checks the exit
// status or the table it wrote.
class Packer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavelt-packer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "page" / "assets");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the line ends as given, which the hash test depends on.
    std::ofstream(path, std::ios::binary) << text;
  }

  // Exit status of the packer; the table text is in out().
  int run(const std::string& extra = "") {
    // extra goes into the shell command as it is, so callers quote their own paths.
    const std::string command = std::string(KAVELT_TEST_PACKER) + " --out '" + out_path().string() +
                                "' --dir '" + (dir_ / "page").string() + "' " + extra + " 2>/dev/null";
    return std::system(command.c_str());
  }
  fs::path out_path() const { return dir_ / "table.cpp"; }
  std::string out() const { return read_file(out_path()); }

  fs::path dir_;
};

TEST_F(Packer, HashesScriptsWithCrLfAsLfAndInlineScriptsPerPage) {
  // The second line also holds a backslash and an r as plain text; only real line ends are changed
  // before hashing.
  const std::string crlf_script = "let a = 1;\r\nlet b = '\\r';\r\n";
  const std::string inline_script = "\n  window.x = 1;\r\n";
  // The uppercase tag must count as a script too; main.js is hashed as a file of its own.
  write(dir_ / "page" / "index.html",
        "<html><head><script type=\"module\" src=\"./assets/main.js\"></script>"
        "<SCRIPT>" +
            inline_script + "</SCRIPT></head></html>");
  write(dir_ / "page" / "assets" / "main.js", crlf_script);
  write(dir_ / "page" / "assets" / "style.css", "body{}");
  write(dir_ / "extra.js", "export {}\n");

  ASSERT_EQ(run("--file '/vendor/extra.js=" + (dir_ / "extra.js").string() + "'"), 0);
  const std::string table = out();
  const std::string lf_hash = sha256_source(crlf_script);
  // Shows that the helper hashes the LF form, so the search below looks for that one.
  EXPECT_EQ(lf_hash, sha256_source("let a = 1;\nlet b = '\\r';\n"));
  EXPECT_NE(table.find(lf_hash), std::string::npos);
  EXPECT_NE(table.find(sha256_source("export {}\n")), std::string::npos);
  // Style sheets get no hash.
  EXPECT_EQ(table.find(sha256_source("body{}")), std::string::npos);

  // The inline script's hash is in the page's list, not the script list.
  const std::string inline_hash = sha256_source(inline_script);
  const std::size_t pages = table.find("kPage0[]");
  ASSERT_NE(pages, std::string::npos);
  // find returns the first place, so the hash does not appear ahead of the page's own list.
  EXPECT_GT(table.find(inline_hash), pages);
  EXPECT_NE(table.find("\"/vendor/extra.js\""), std::string::npos);
}

TEST_F(Packer, RefusesATableThatCouldNotServeItsFallback) {
  // There is no index.html, the page that unknown requests fall back to.
  write(dir_ / "page" / "assets" / "main.js", "1");
  EXPECT_NE(run(), 0);
  EXPECT_FALSE(fs::exists(out_path()));
}

TEST_F(Packer, RefusesTwoFilesForOnePathAndMissingSources) {
  write(dir_ / "page" / "index.html", "<html></html>");
  write(dir_ / "other.html", "<p>");
  // The page directory already gives /index.html.
  EXPECT_NE(run("--file '/index.html=" + (dir_ / "other.html").string() + "'"), 0);
  EXPECT_NE(run("--file '/x.js=" + (dir_ / "missing.js").string() + "'"), 0);
  // Table paths must begin with a slash.
  EXPECT_NE(run("--file 'x.js=" + (dir_ / "other.html").string() + "'"), 0);
  // The same page packs without an extra file, so the refusals came from the --file options.
  EXPECT_EQ(run(), 0);
}

}  // namespace
}  // namespace kavelt::config
