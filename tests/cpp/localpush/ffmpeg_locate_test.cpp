// Finding ffmpeg in its fixed order, and fetching the verified copy from a
// local HTTP(S) server.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "ffmpeg_locate.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "ffmpeg_download.h"
#include "sha256_digest.h"

namespace kavelt::localpush {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves as the download body, as the cached file and as the source of the expected digest, so a
// change here keeps all three in step. Being a shell script it can also be run, and what it prints
// names no ffmpeg release.
const std::string kAsset = "#!/bin/sh\necho fake ffmpeg\n";

std::string digest_of(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default mode, 0700, makes the file executable, which the fake ffmpeg scripts need.
void write_file(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A script
  // still open for writing could not be executed.
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

// Serves the asset in the ways a download can go wrong.
class AssetServer {
 public:
  template <class S>
  void routes(S& s) {
    s.Get("/ok/ffmpeg-linux-x64", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(kAsset, "application/octet-stream");
    });
    s.Get("/missing/ffmpeg-linux-x64", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content(kAsset, "text/plain");  // a body that would even pass the digest
    });
    s.Get("/empty/ffmpeg-linux-x64",
          [](const httplib::Request&, httplib::Response& r) { r.set_content("", "text/plain"); });
    s.Get("/other/ffmpeg-linux-x64", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html>error page</html>", "text/html");
    });
    // The target has no host, so the client must resolve it against the server it came from; under
    // HTTPS the second request stays on HTTPS.
    s.Get("/moved/ffmpeg-linux-x64",
          [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ok/ffmpeg-linux-x64"); });
    s.Get("/short/ffmpeg-linux-x64", [](const httplib::Request&, httplib::Response& r) {
      // Announces the whole asset, sends a part, and hangs up.
      r.set_content_provider(kAsset.size(), "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               // Four of the 27 announced bytes go out, and returning false then
                               // breaks off the transfer.
                               sink.write(kAsset.data(), 4);
                               return false;
                             });
    });
    s.Get("/stall/ffmpeg-linux-x64", [this](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write(kAsset.data(), 4);
        // Silent for up to 300 * 10 ms = 3 s, longer than the 2 s that the failure test allows.
        // The client therefore has to give up by its own stall limit and cannot wait for the
        // server to end the response.
        for (int i = 0; i < 300 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
    s.Get("/hang/ffmpeg-linux-x64", [this](const httplib::Request&, httplib::Response& r) {
      // Sends a first part, then nothing until the server stops.
      r.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write(kAsset.data(), 4);
        while (!stopping_) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
  }

  ~AssetServer() {
    // Set before the server is stopped: the silent handlers loop until they see it, and the join
    // below would otherwise wait for a /hang/ response that never ends.
    stopping_ = true;
    if (server_) server_->stop();
    // A server object that was never started has no thread, and joining that would throw.
    if (thread_.joinable()) thread_.join();
  }

  // Plain HTTP, or HTTPS with the given certificate.
  std::string start(const std::string& cert = "", const std::string& key = "") {
    if (cert.empty())
      server_ = std::make_unique<httplib::Server>();
    else
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    routes(*server_);
    // Binding happens before the thread starts, so the port is known and can go into the returned
    // address.
    const int port = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    return std::string(cert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  // Written by the test's thread and read by the handlers on the server's threads, hence atomic.
  std::atomic<bool> stopping_{false};
};

// Gives each test its own folder tree and an environment in which no real ffmpeg can be found, so
// a search sees only what the test puts there. The defaults lead to a dead end: both probe
// candidates are absent, the cache is empty and the download address refuses connections. Tests
// then add the one source they are about. The environment belongs to the whole process, so
// TearDown puts back every variable changed here.
class FfmpegLocate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"FFMPEG_PATH", "PATH", "HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can restore either state.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    // The process id and test name keep runs that happen side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("locate-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "empty-path");
    ::unsetenv("FFMPEG_PATH");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("PATH", (root_ / "empty-path").c_str(), 1);  // no ffmpeg to probe
    // The bare name is looked up through PATH, while the second candidate is an absolute path
    // inside the test's own tree.
    config_.probe_candidates = {"ffmpeg", (root_ / "opt" / "ffmpeg").string()};
    config_.download.base = "http://127.0.0.1:1/";  // nothing listens: a download would fail
    // The digest belongs to the asset, so a cached or downloaded file is accepted only if its
    // bytes equal kAsset.
    config_.download.sha256 = digest_of(kAsset);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // With an error code remove_all reports failure instead of throwing, so cleaning up cannot
    // fail a test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Holds only while XDG_DATA_HOME is unset, as SetUp leaves it; the data folder then falls back
  // to .local/share under HOME.
  fs::path cache_dir() const { return root_ / "home/.local/share/com.kaveltro.mirovane-app.cn"; }
  fs::path cache_path() const { return cache_dir() / "ffmpeg-linux-x64"; }

  fs::path root_;
  FfmpegLocateConfig config_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The order is FFMPEG_PATH, the probe candidates, .local/bin under HOME, the verified cache, and
// last a download. Every source but the download is in place from the start, so each result shows
// that the winner beat all those still behind it.
TEST_F(FfmpegLocate, CandidatesAreTriedInTheirFixedOrder) {
  const std::string fake = "#!/bin/sh\nexit 1\n";  // a non-zero "-version" still passes
  write_file(root_ / "bin" / "ffmpeg", fake);
  write_file(root_ / "opt" / "ffmpeg", fake);
  write_file(root_ / "home/.local/bin/ffmpeg", fake);
  write_file(cache_path(), kAsset);
  write_file(root_ / "named-ffmpeg", fake);
  const std::string path_with_ffmpeg = (root_ / "bin").string();

  // Each step removes the winner of the step before.
  ::setenv("FFMPEG_PATH", (root_ / "named-ffmpeg").c_str(), 1);
  ::setenv("PATH", path_with_ffmpeg.c_str(), 1);
  EXPECT_EQ(ffmpeg_locate(config_).value().path, (root_ / "named-ffmpeg").string());

  ::setenv("FFMPEG_PATH", (root_ / "nothing-here").c_str(), 1);
  // A FFMPEG_PATH that names nothing is passed over without an error. The answer is the candidate
  // as written, "ffmpeg", and not the full path where PATH found it.
  EXPECT_EQ(ffmpeg_locate(config_).value().path, "ffmpeg");

  ::setenv("FFMPEG_PATH", "", 1);
  ::setenv("PATH", (root_ / "empty-path").c_str(), 1);
  // An empty FFMPEG_PATH counts as not set, and the empty PATH folder makes the bare candidate
  // fail, so the absolute one wins.
  EXPECT_EQ(ffmpeg_locate(config_).value().path, (root_ / "opt" / "ffmpeg").string());

  fs::remove(root_ / "opt" / "ffmpeg");
  EXPECT_EQ(ffmpeg_locate(config_).value().path, (root_ / "home/.local/bin/ffmpeg").string());

  fs::remove(root_ / "home/.local/bin/ffmpeg");
  EXPECT_EQ(ffmpeg_locate(config_).value().path, cache_path().string()) << "verified cache, no network";

  write_file(cache_path(), kAsset + "tampered");
  // With the cache refused only the download is left. Nothing listens at its address, so the
  // download's error is what shows that the search got that far.
  auto r = ffmpeg_locate(config_);
  ASSERT_FALSE(r) << "a cache that fails its digest is not used";
  EXPECT_EQ(r.error().rfind("下载 ffmpeg 失败：", 0), 0u) << r.error();
}

// The version comes from the probe's own "-version" answer, or from one run
// of a candidate that is only looked up; one that names no release (a git
// build, a program that prints something else) counts as the newest.
TEST_F(FfmpegLocate, ReadsTheVersionOfTheFfmpegItFinds) {
  // The second line of output makes sure that the version is taken from the first line and not
  // from everything printed.
  auto fake = [](const char* first_line) {
    return std::string("#!/bin/sh\necho '") + first_line + "'\necho 'built with gcc 11'\n";
  };
  write_file(root_ / "bin" / "ffmpeg", fake("ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021"));
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  auto probed = ffmpeg_locate(config_);
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(probed.value().path, "ffmpeg");
  EXPECT_EQ(probed.value().version, (FfmpegVersion{4, 4}));

  ::setenv("FFMPEG_PATH", (root_ / "named-ffmpeg").c_str(), 1);
  write_file(root_ / "named-ffmpeg", fake("ffmpeg version n5.1.4 Copyright (c) 2000-2023"));
  EXPECT_EQ(ffmpeg_locate(config_).value().version, (FfmpegVersion{5, 1}));
  write_file(root_ / "named-ffmpeg", fake("ffmpeg version N-112345-g1a2b3c4d5e Copyright (c) 2000-2024"));
  EXPECT_EQ(ffmpeg_locate(config_).value().version, std::nullopt);
  // This program exits with 1 and prints nothing. It is still accepted as ffmpeg, only without a
  // version.
  write_file(root_ / "named-ffmpeg", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(ffmpeg_locate(config_).value().version, std::nullopt);
}

// The path only has to exist: a directory is accepted, and a relative name is checked against the
// working directory and returned as it was given, not made absolute.
TEST_F(FfmpegLocate, FfmpegPathMayNameADirectoryOrARelativePath) {
  ::setenv("FFMPEG_PATH", root_.c_str(), 1);
  EXPECT_EQ(ffmpeg_locate(config_).value().path, root_.string());
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  ::setenv("FFMPEG_PATH", "home", 1);
  EXPECT_EQ(ffmpeg_locate(config_).value().path, "home");
  // The working directory is shared by the whole process and must leave root_ before TearDown
  // deletes that tree.
  fs::current_path(cwd);
}

// The data folder is worked out before FFMPEG_PATH can win, so with neither HOME nor XDG_DATA_HOME
// the search fails although the variable names an existing path. Setting XDG_DATA_HOME alone is
// enough to cure it.
TEST_F(FfmpegLocate, NoDataDirectoryIsUnknownPathEvenWithFfmpegPath) {
  ::setenv("FFMPEG_PATH", root_.c_str(), 1);
  ::unsetenv("HOME");
  auto r = ffmpeg_locate(config_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown path");
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_TRUE(ffmpeg_locate(config_));
  EXPECT_EQ(app_local_data_dir().value(), root_ / "xdg" / "com.kaveltro.mirovane-app.cn");
}

TEST_F(FfmpegLocate, DownloadReplacesABadCacheWithTheVerifiedAsset) {
  AssetServer server;
  config_.download.base = server.start() + "/ok/";
  // A cache file that fails its digest must lead to a download that replaces it, not to an error.
  write_file(cache_path(), "truncated");
  auto r = ffmpeg_locate(config_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().path, cache_path().string());
  EXPECT_EQ(read_file(cache_path()), kAsset);
  struct stat st {};
  ASSERT_EQ(::stat(cache_path().c_str(), &st), 0);
  // The old file was written with mode 0700, so 0755 shows that the download sets its own mode.
  // The mask also covers the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir()), fs::directory_iterator()), 1)
      << "no temporary file left behind";
}

TEST_F(FfmpegLocate, FailedDownloadsWriteNothing) {
  AssetServer server;
  const std::string base = server.start();
  struct Case {
    const char* folder;
    const char* error_start;
  };
  // The wording depends on how far the transfer came. A bad status, a digest mismatch or a stall
  // counts as a failed download, while a body that breaks off counts as a failed read. The 404
  // carries the right bytes, so its status has to be checked apart from the digest.
  const Case cases[] = {
      {"/missing/", "下载 ffmpeg 失败：服务器返回 HTTP 404"},
      {"/empty/", "下载 ffmpeg 失败：文件校验不符"},
      {"/other/", "下载 ffmpeg 失败：文件校验不符"},
      {"/stall/", "下载 ffmpeg 失败：服务器长时间无响应"},
      {"/short/", "读取 ffmpeg 失败："},
  };
  FfmpegDownloadConfig download = config_.download;
  // Set on a copy, so config_ keeps its own limit. 300 ms lets /stall/ fail well inside the 2 s
  // checked below.
  download.stall_limit = 300ms;
  for (const Case& c : cases) {
    download.base = base + c.folder;
    const auto t0 = std::chrono::steady_clock::now();
    // The file name is formed from the platform, so base + "/ok/" would lead to
    // /ok/ffmpeg-linux-x64.
    auto r = ffmpeg_download(cache_dir(), cache_path(), "linux-x64", download);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.folder;
    // Even the folder must be absent, so it may be created only once a body has passed its checks.
    EXPECT_FALSE(fs::exists(cache_dir())) << c.folder;
  }
  download.base = "not a url/";
  auto r = ffmpeg_download(cache_dir(), cache_path(), "linux-x64", download);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("下载 ffmpeg 失败：", 0), 0u) << r.error();
}

// The application may be closed while a push start still looks for ffmpeg:
// a stop ends whichever step is under way within a second, and leaves
// nothing behind in the cache.
TEST_F(FfmpegLocate, AStopEndsTheSearchAndTheDownloadAtOnce) {
  AssetServer server;
  const std::string base = server.start();
  // exec puts sleep in the place of the shell, so ending the probe's process ends the sleep too
  // and leaves no child running. The full path is needed because PATH points to an empty folder.
  write_file(root_ / "opt" / "ffmpeg", "#!/bin/sh\nexec /bin/sleep 30\n");  // a probe that hangs
  struct Case {
    const char* step;
    std::chrono::milliseconds probe_limit;
    std::string download_base;
  };
  // The probe limit decides which step the stop meets 600 ms in. At 20 s the hanging probe is
  // still running; at 200 ms it has been given up and the search is waiting on /hang/, which sends
  // four bytes and then stays silent.
  const Case cases[] = {
      {"probe", 20s, base + "/ok/"},
      {"download", 200ms, base + "/hang/"},
  };
  for (const Case& c : cases) {
    config_.probe_limit = c.probe_limit;
    config_.download.base = c.download_base;
    // Far longer than the test lasts, so the stall limit cannot end the download and only the stop
    // can.
    config_.download.stall_limit = 60s;
    std::stop_source stop;
    // Filled in by the search thread and read only after join(), which is why neither this nor the
    // time below needs a lock.
    std::optional<Result<FfmpegProgram>> found;
    std::chrono::steady_clock::time_point ended;
    std::thread search([&] {
      found = ffmpeg_locate(config_, stop.get_token());
      // Taken inside the thread, so the time to finish and join the thread is not counted as
      // reaction time.
      ended = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(600ms);  // past the probe when it gives up at 200 ms
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    search.join();
    ASSERT_TRUE(found);
    ASSERT_FALSE(*found) << c.step << ": " << found->value().path;
    EXPECT_EQ(found->error(), kFfmpegSearchStopped) << c.step;
    // At once, not at libcurl's next look at its progress callback, which
    // comes about once a second while the peer is silent.
    EXPECT_LT(ended - asked, 500ms) << c.step;
    EXPECT_FALSE(fs::exists(cache_path())) << c.step;
  }
  // Asked to stop before it starts, it starts nothing.
  std::stop_source stopped;
  // The hanging probe is still in place, so even starting it and then noticing the stop has to fit
  // into the 100 ms below; the simplest way to pass is to look at the token first.
  stopped.request_stop();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ffmpeg_locate(config_, stopped.get_token());
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(FfmpegLocate, RedirectsAreFollowedAndHttpsIsVerified) {
  const fs::path pki = root_ / "pki";
  fs::create_directories(pki);
  ::setenv("PATH", "/usr/bin:/bin", 1);  // the fixture hides every program
  const std::string cmd =
      "cd '" + pki.string() +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "
      "/CN=127.0.0.1 "
      ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1' > ext && openssl x509 -req -in srv.csr -CA "
      "ca.pem "
      "-CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext >/dev/null 2>&1";
  // Without a usable openssl program the test is skipped, not failed.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test CA";

  AssetServer server;
  FfmpegDownloadConfig download = config_.download;
  download.base = server.start((pki / "srv.pem").string(), (pki / "srv.key").string()) + "/moved/";
  // No CA file is set yet, so the server's certificate has no known issuer and the transfer must
  // fail before anything reaches the cache.
  auto untrusted = ffmpeg_download(cache_dir(), cache_path(), "linux-x64", download);
  ASSERT_FALSE(untrusted) << "the test CA is not a system root";
  EXPECT_FALSE(fs::exists(cache_path()));

  // Only the CA changes between the two calls, so the success below is owed to the certificate
  // check and not to another setting. It also covers the redirect from /moved/ to /ok/.
  download.ca_file = (pki / "ca.pem").string();
  auto r = ffmpeg_download(cache_dir(), cache_path(), "linux-x64", download);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(cache_path()), kAsset);
}

TEST(Sha256Setting, OnlyExactly64HexDigitsMatch) {
  const std::string d = digest_of("x");
  std::string upper = d;
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sha256_matches(d, d));
  EXPECT_TRUE(sha256_matches(d, upper));
  // A digest one digit short matches as far as it goes, and the next one has a digit too many
  // after a full match, so the length must be compared as well as the digits. The last case has
  // the right length but the wrong value.
  EXPECT_FALSE(sha256_matches(d, d.substr(0, 63)));
  EXPECT_FALSE(sha256_matches(d, d + "0"));
  EXPECT_FALSE(sha256_matches(d, std::string(64, '0')));
}

}  // namespace
}  // namespace kavelt::localpush
