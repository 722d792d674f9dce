/*
 * Runs the updater end to end against a local HTTP server, with packages signed by the minisign
 * tool, and compares the resulting files, events and error texts. Each fixture test gets a fresh
 * temporary directory with a small executable to replace, while two key pairs are made once and
 * shared. The usual path is to sign some bytes, put them and a manifest on the server with
 * publish(), then let an Updater check and install. The server answers on its own thread, so the
 * manifest and package are exchanged under a mutex. The key and JSON tests at the end need no
 * server.
 */
#include "update/updater.h"

#include <dirent.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "kavelt/build_settings.h"
#include "update/minisign.h"
#include "update/staged_file.h"
#include "update/update_service.h"
#include "update/update_texts.h"

namespace kavelt::update {
namespace {

// A file that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch in the caller's comparison, not as an error here.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller starts another process or an install on it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Standard base64 with padding. "hello" has five bytes: "hel" gives "aGVs" in the loop, and the
// remaining "lo" gives "bG8=" below.
std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap to a huge number for
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes remain here. One byte fills two characters and takes two '='; two bytes fill
  // three characters and take one.
  if (size_t rest = bytes.size() - i) {
    unsigned v = (uint8_t)bytes[i] << 16 | (rest == 2 ? (uint8_t)bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Runs the real minisign tool, as a release would be signed.
int run(std::vector<std::string> argv) {
  // The child only builds its argument array and calls execv, which does no PATH search, so
  // argv[0] must be a path to the program.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and 127 makes the caller's comparison with 0 fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit code and is reported as -1, which can't be mistaken for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct KeyPair {
  std::string pub, sec;
};

KeyPair make_keys(const std::string& dir, const std::string& name) {
  KeyPair k{dir + "/" + name + ".pub", dir + "/" + name + ".key"};
  // -W makes a secret key without a password, so that later signing never stops to ask for one.
  EXPECT_EQ(run({MINISIGN_EXECUTABLE, "-G", "-W", "-p", k.pub, "-s", k.sec}), 0);
  return k;
}

// The .minisig text for `bytes` signed by `key`.
std::string sign_text(const std::string& dir, const KeyPair& key, const std::string& bytes,
                      const std::string& trusted_comment, bool legacy = false) {
  // The scratch files have fixed names and are deleted before returning. They sit in the directory
  // passed in, which for the fixture tests is the parent of the install directory, so they don't
  // disturb its listing.
  std::string file = dir + "/to-sign", sig = file + ".minisig";
  write_file(file, bytes);
  std::vector<std::string> argv = {MINISIGN_EXECUTABLE, "-S", "-s", key.sec, "-m", file, "-x", sig};
  // Without -t the tool writes its own default trusted comment, which names no version. The "no
  // version" case below depends on that.
  if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
  if (legacy) argv.push_back("-l");
  EXPECT_EQ(run(argv), 0);
  std::string text = read_file(sig);
  unlink(sig.c_str());
  unlink(file.c_str());
  return text;
}

// The manifest's "signature" field for `bytes` signed by `key`.
std::string sign(const std::string& dir, const KeyPair& key, const std::string& bytes,
                 const std::string& trusted_comment, bool legacy = false) {
  return base64(sign_text(dir, key, bytes, trusted_comment, legacy));
}

// Names starting with a dot are kept, since staged files have such names. Sorting is needed
// because readdir promises no order and the callers compare whole lists.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/kavelt-update-keys-XXXXXX";
    keys_dir_ = mkdtemp(tmpl);
    trusted_ = make_keys(keys_dir_, "trusted");
    other_ = make_keys(keys_dir_, "other");
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + keys_dir_ + "'").c_str()); }

  void SetUp() override {
    char tmpl[] = "/tmp/kavelt-update-XXXXXX";
    dir_ = mkdtemp(tmpl);
    install_dir_ = dir_ + "/app";
    mkdir(install_dir_.c_str(), 0755);
    target_ = install_dir_ + "/kaveltro-cn";
    write_file(target_, "old executable");
    // The mode is set explicitly so that the umask has no say in it. 0751 is unusual enough that
    // an install falling back to a common default such as 0755 would be noticed.
    chmod(target_.c_str(), 0751);

    server_.Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the status is looked at, so refused and empty answers count too. A count of
      // zero means that no request for the manifest arrived.
      ++manifest_hits_;
      std::lock_guard lock(mu_);
      res.status = manifest_status_;
      if (manifest_status_ == 200) res.set_content(manifest_, "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(package_served_, "application/octet-stream");
    });
    // Binding comes before the thread starts, so port_ is already set when url() is first used.
    // The system picks a free port, which lets several test runs share one machine.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    // stop() makes the listen call in the thread return; joining first would wait forever.
    server_.stop();
    thread_.join();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Publishes `bytes` as release `version` with the given signature field.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature) {
    std::lock_guard lock(mu_);
    package_served_ = bytes;
    // The values are pasted in without JSON escaping, so they must hold no quotes or backslashes;
    // base64 text never does. The Windows entry comes first with unusable values, so an updater
    // that took the first platform instead of its own would fail.
    manifest_ = R"({"version":")" + version +
                R"(","notes":"修复若干问题","pub_date":"2026-12-01T08:00:00Z",)" +
                R"("platforms":{"windows-x86_64":{"url":"x","signature":"y"},)" +
                R"("linux-x86_64":{"url":")" + url("/pkg") + R"(","signature":")" + signature + R"("}}})";
  }

  UpdaterSettings settings(const std::string& current = "0.6.0") const {
    UpdaterSettings s;
    s.endpoints = {url("/manifest.json")};
    // The setting is base64 of the whole .pub file, comment line included, not just of the key
    // line inside it.
    s.pubkey_base64 = base64(read_file(trusted_.pub));
    s.require_signed_version = true;
    // The test server speaks plain http, so without this allowance every check would be refused
    // before a request is sent.
    s.allow_http = true;
    s.current_version = current;
    s.install_path = target_;
    return s;
  }

  // Check, then download and install; answers the install's result.
  Result<Unit> update_with(const UpdaterSettings& s, std::vector<DownloadEvent>* events = nullptr) {
    Updater updater(s);
    auto found = updater.check(std::chrono::milliseconds(5000));
    // The "check: " prefix keeps a failure of this step apart from an install error, so a test
    // comparing exact install errors can't pass because the check failed.
    if (!found) return fail("check: " + found.error());
    if (!found.value()) return fail("check: no update");
    return updater.download_and_install(*found.value(), [&](const DownloadEvent& e) {
      if (events) events->push_back(e);
    });
  }

  // Looks at the directory listing as well as the content, because a refused install could leave
  // the executable alone and still drop its staged file next to it.
  void expect_untouched() {
    EXPECT_EQ(read_file(target_), "old executable");
    EXPECT_EQ(list_dir(install_dir_), std::vector<std::string>{"kaveltro-cn"}) << "staged file left behind";
  }

  static inline std::string keys_dir_;
  static inline KeyPair trusted_, other_;
  std::string dir_, install_dir_, target_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards what the server thread serves
  std::string manifest_, package_served_;
  int manifest_status_ = 200;
  // Atomic because the server thread increments it without the mutex while the test thread reads
  // it.
  std::atomic<int> manifest_hits_{0};
};

TEST_F(UpdaterTest, InstallsAGoodPackageInPlaceKeepingItsMode) {
  std::string package(300 * 1024, 'x');
  // As 7 and 256 share no factor, the pattern runs through all 256 byte values, including zero and
  // newline, which would expose any handling of the package as text.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  publish("0.7.0", package,
          sign(dir_, trusted_, package, "timestamp:1764576000\tfile:kaveltro-cn\tversion:0.7.0"));

  Updater updater(settings());
  auto found = updater.check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found.value());
  const UpdateInfo& info = *found.value();
  EXPECT_EQ(info.version, "0.7.0");
  EXPECT_EQ(info.current_version, "0.6.0");
  EXPECT_EQ(info.body, "修复若干问题");
  EXPECT_EQ(info.date, "2026-12-01T08:00:00Z");

  std::vector<DownloadEvent> events;
  auto installed = updater.download_and_install(info, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target_), package);
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so a stray setuid
  // bit would also fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(list_dir(install_dir_), std::vector<std::string>{"kaveltro-cn"});

  // At least one progress event must lie between start and finish. The check also guards front(),
  // back() and the loop below, which skips the first and last event.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::kStarted);
  EXPECT_EQ(events.front().content_length, package.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::kFinished);
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::kProgress);
    sum += events[i].chunk_length;
  }
  EXPECT_EQ(sum, package.size());
}

TEST_F(UpdaterTest, InstallsALegacySignedPackage) {
  // The manifest says "v0.7.0" and the signed comment "0.7.0", so this also shows that a leading v
  // does not make the two versions differ. A legacy signature covers the package bytes themselves
  // instead of their hash.
  publish("v0.7.0", "new", sign(dir_, trusted_, "new", "version:0.7.0", /*legacy=*/true));
  auto installed = update_with(settings());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target_), "new");
}

TEST_F(UpdaterTest, RefusesBadSignaturesWithTheirTextsAndInstallsNothing) {
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    std::string expected;
  };
  std::string pkg = "new executable";
  // Each case passes the update check, since 0.7.0 is newer than 0.6.0, and must then fail at one
  // particular step of the install. The tampered package is one byte longer than what was signed.
  // The last case is valid base64 around text that is no signature, so it gets past the decoding
  // and fails in the parser.
  std::vector<Case> cases = {
      {"tampered package", sign(dir_, trusted_, pkg, "version:0.7.0"), pkg + "!",
       std::string(texts::kVerificationFailed)},
      {"another key", sign(dir_, other_, pkg, "version:0.7.0"), pkg, std::string(texts::kWrongKey)},
      {"no version", sign(dir_, trusted_, pkg, ""), pkg, std::string(texts::kUnsignedVersion)},
      {"another version", sign(dir_, trusted_, pkg, "timestamp:1 file:kaveltro-cn version:0.8.0"), pkg,
       "The update was signed for version 0.8.0 but the update endpoint announced version 0.7.0. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
      {"not a signature", base64("hello"), pkg,
       "The update signature could not be read: not a minisign signature"},
  };
  for (const auto& c : cases) {
    publish("0.7.0", c.served, c.signature);
    auto installed = update_with(settings());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.expected) << c.name;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, TrustedCommentIsCoveredByTheGlobalSignature) {
  // Swapping the trusted comment for one with the announced version must
  // not get a package signed for another version through.
  std::string pkg = "new";
  std::string sig_text = sign_text(dir_, trusted_, pkg, "version:0.8.0");
  size_t at = sig_text.find("version:0.8.0");
  ASSERT_NE(at, std::string::npos);
  // "version:0.8.0" is 13 characters long, as is its replacement, so the rest of the signature
  // text stays as it was. The package signature still matches; only the signature over the comment
  // can reveal the change, hence the verification error and not the one about differing versions.
  sig_text.replace(at, 13, "version:0.7.0");
  publish("0.7.0", pkg, base64(sig_text));
  auto installed = update_with(settings());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), texts::kVerificationFailed);
  expect_untouched();
}

TEST_F(UpdaterTest, PlainHttpEndpointIsRefusedWithoutTheAllowance) {
  publish("0.7.0", "new", sign(dir_, trusted_, "new", "version:0.7.0"));
  UpdaterSettings s = settings();
  s.allow_http = false;
  auto found = Updater(s).check(std::chrono::milliseconds(5000));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), texts::kInsecureEndpoint);
  // The refusal must come before any network traffic, not after the answer has been read.
  EXPECT_EQ(manifest_hits_, 0);

  // Nor can a manifest fetched securely send the package over plain http.
  UpdateInfo info{"0.6.0", "0.7.0", "", "", url("/pkg"), sign(dir_, trusted_, "new", "version:0.7.0")};
  auto installed = Updater(s).download_and_install(info, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), texts::kInsecureEndpoint);
  expect_untouched();
}

// Covers an equal version, an older one and a pre-release, which sorts before its release:
// 0.6.0-rc.1 is older than 0.6.0. The empty signature raises no error because nothing is
// installed.
TEST_F(UpdaterTest, NoUpdateUnlessTheAnnouncedVersionIsNewer) {
  for (const char* announced : {"0.6.0", "0.5.9", "0.6.0-rc.1"}) {
    publish(announced, "x", "");
    auto found = Updater(settings("0.6.0")).check(std::chrono::milliseconds(5000));
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found.value()) << announced;
  }
  // With 204 the handler sends no body. The check must take this as a successful "no update" and
  // not try to parse an empty manifest.
  manifest_status_ = 204;
  auto found = Updater(settings()).check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found.value());
}

TEST_F(UpdaterTest, CheckFailuresAreReported) {
  UpdaterSettings s = settings();
  manifest_status_ = 404;
  auto found = Updater(s).check(std::chrono::milliseconds(5000));
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("HTTP 404"), std::string::npos) << found.error();

  manifest_status_ = 200;
  {
    std::lock_guard lock(mu_);
    // A readable manifest without this platform is an error, not "no update", so the user learns
    // that the release has no package for them.
    manifest_ = R"({"version":"0.7.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})";
  }
  found = Updater(s).check(std::chrono::milliseconds(5000));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update manifest could not be read: it offers no package for linux-x86_64");

  {
    std::lock_guard lock(mu_);
    manifest_ = "<html>";
  }
  found = Updater(s).check(std::chrono::milliseconds(5000));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update manifest could not be read: not a JSON object");
}

TEST_F(UpdaterTest, LaterEndpointAnswersWhenAnEarlierOneFails) {
  publish("0.7.0", "new", sign(dir_, trusted_, "new", "version:0.7.0"));
  UpdaterSettings s = settings();
  // No handler exists for this path, so the server answers 404 and the check must go on to the
  // working endpoint behind it.
  s.endpoints.insert(s.endpoints.begin(), url("/missing.json"));
  auto found = Updater(s).check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->version, "0.7.0");
}

TEST_F(UpdaterTest, CheckTimesOutOnAStalledServer) {
  server_.Get("/stall.json", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  UpdaterSettings s = settings();
  s.endpoints = {url("/stall.json")};
  auto started = std::chrono::steady_clock::now();
  auto found = Updater(s).check(std::chrono::milliseconds(200));
  ASSERT_FALSE(found);
  // The bound lies between the 200 ms timeout and the 1500 ms the server sleeps. Passing proves
  // that the check gave up by itself, with a second of slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
}

TEST_F(UpdaterTest, FailedDownloadLeavesTheInstalledFile) {
  // Built by hand to skip the check. The fields are current version, new version, date, notes,
  // package URL and signature. The signature is a good one, so only the download can fail.
  UpdateInfo info{"0.6.0", "0.7.0", "", "", url("/gone"), sign(dir_, trusted_, "new", "version:0.7.0")};
  auto installed = Updater(settings()).download_and_install(info, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The update download answered HTTP 404");
  expect_untouched();

  // The second attempt gets no HTTP status at all, which takes a different error path from the 404
  // above. TearDown still has to join the server thread.
  server_.stop();  // nothing listens any more
  installed = Updater(settings()).download_and_install(info, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("error sending request"), std::string::npos) << installed.error();
  expect_untouched();
}

TEST_F(UpdaterTest, CancelledDownloadLeavesTheInstalledFile) {
  // The server thread may still be writing the response after the test body
  // has returned: the handler owns what it serves.
  const auto chunk = std::make_shared<const std::string>(64 * 1024, 'p');
  const std::string& pkg = *chunk;
  publish("0.7.0", pkg, sign(dir_, trusted_, pkg, "version:0.7.0"));
  server_.Get("/slow", [chunk](const httplib::Request&, httplib::Response& res) {
    // 100 chunks of 64 KiB with a 5 ms pause before each take at least half a second, so the first
    // progress event arrives long before the download could finish.
    const std::size_t total = chunk->size() * 100;
    res.set_content_provider(total, "application/octet-stream",
                             [chunk, total](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               return sink.write(chunk->data(), std::min(chunk->size(), total - offset));
                             });
  });
  // The signature covers one chunk, not the hundred that are served. If the stop request were
  // ignored, the install would end in a verification error instead of the cancelled text.
  UpdateInfo info{"0.6.0", "0.7.0", "", "", url("/slow"), sign(dir_, trusted_, pkg, "version:0.7.0")};
  std::stop_source stop;
  auto installed = Updater(settings())
                       .download_and_install(
                           info,
                           [&](const DownloadEvent& e) {
                             if (e.kind == DownloadEvent::Kind::kProgress) stop.request_stop();
                           },
                           stop.get_token());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), texts::kCancelled);
  expect_untouched();
}

// An install killed while it downloads leaves its staged file; the next
// start removes it and nothing else beside the executable.
TEST_F(UpdaterTest, StartRemovesWhatAKilledInstallLeftBehind) {
  // Two rounds leave two staged files, which shows that names don't collide and that the cleanup
  // doesn't stop after the first match.
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // SIGKILL below ends the child without running destructors, so the staged file stays on disk
      // as after a real crash. It also keeps the child from returning into the test runner.
      auto staged = StagedFile::create(target_);
      if (staged) (void)staged.value().write(std::string(1 << 20, 'p'));
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // The four decoys each miss one condition: a suffix longer than six characters, another
  // program's name, a directory, and a symbolic link. The last two have well-formed names, so only
  // their file type can save them.
  const std::string prefix = install_dir_ + "/.kaveltro-cn.update-";
  std::ofstream(install_dir_ + "/.kaveltro-cn.update-notes.txt") << "not ours: the wrong length";
  std::ofstream(install_dir_ + "/.other-app.update-Ab12Cd") << "another program's";
  ASSERT_EQ(::mkdir((prefix + "Dir123").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target_.c_str(), (prefix + "Lnk123").c_str()), 0);
  // Two staged files, four decoys and the executable make seven.
  ASSERT_EQ(list_dir(install_dir_).size(), 7u);

  EXPECT_EQ(remove_stale_staged_files(target_), 2u);
  EXPECT_EQ(
      list_dir(install_dir_),
      (std::vector<std::string>{".kaveltro-cn.update-Dir123", ".kaveltro-cn.update-Lnk123",
                                ".kaveltro-cn.update-notes.txt", ".other-app.update-Ab12Cd", "kaveltro-cn"}));
  // The link decoy points at the executable, so following it during cleanup would damage the
  // installed file.
  EXPECT_EQ(read_file(target_), "old executable");
  // With no install path known, the cleanup must do nothing instead of searching some default
  // directory.
  EXPECT_EQ(remove_stale_staged_files(""), 0u);
}

TEST_F(UpdaterTest, ServiceHandsOutResourceIdsForFoundUpdates) {
  // Created before anything is published, so each check has to fetch the manifest anew.
  UpdateService service(settings());
  publish("0.6.0", "x", "");
  auto none = service.check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(none) << none.error();
  // The service answers in JSON text, so "no update" is the word null. This check uses up no
  // resource id: the update found next gets id 1.
  EXPECT_EQ(none.value(), "null");

  publish("0.7.0", "new", sign(dir_, trusted_, "new", "version:0.7.0"));
  auto found = service.check(std::chrono::milliseconds(5000));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(
      found.value(),
      R"({"body":"修复若干问题","currentVersion":"0.6.0","date":"2026-12-01T08:00:00Z","rid":1,"version":"0.7.0"})");

  std::vector<std::string> events;
  auto installed = service.download_and_install(1, [&](const std::string& e) { events.push_back(e); });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target_), "new");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"data":{"contentLength":3},"event":"Started"})");
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");

  // Installing does not release the id; it stays valid until close(). After that both a further
  // install and a second close are refused.
  ASSERT_TRUE(service.close(1));
  auto closed = service.download_and_install(1, nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "resource id 1 is invalid");
  EXPECT_FALSE(service.close(1));
}

// The built-in key must parse in every build. The signing half runs only in the local profile,
// where the development key is the matching one.
TEST(UpdateKeys, BuiltInKeyIsUsableAndTheStandInKeyMatchesIt) {
  auto key = minisign_key_from_setting(settings::kUpdatePubkeyBase64);
  ASSERT_TRUE(key) << key.error();
  if (!KAVELT_LOCAL_PROFILE) return;
  // The stand-in signs with the committed development key; this build
  // must accept what it signs.
  char tmpl[] = "/tmp/kavelt-devkey-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The public path is left empty because signing reads only the secret key.
  std::string text = sign_text(dir, {"", DEV_UPDATE_KEY}, "package", "version:0.7.0");
  auto sig = minisign_signature_parse(text);
  ASSERT_TRUE(sig) << sig.error();
  // sign_text() has deleted its own copy of the signed bytes, so the file to verify is written
  // again. The parser above takes the plain signature text, not the base64 form used in manifests.
  write_file(dir + "/package", "package");
  auto verified = minisign_verify_file(key.value(), sig.value(), dir + "/package");
  EXPECT_TRUE(verified) << verified.error();
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(UpdatePageShapes, CheckAnswerAndProgressEvents) {
  UpdateInfo info{"0.6.0", "0.7.0", "", "notes", "u", "s"};
  // An empty date becomes null, while the resource id comes from the caller and is not part of
  // UpdateInfo.
  EXPECT_EQ(update_info_json(info, 3),
            R"({"body":"notes","currentVersion":"0.6.0","date":null,"rid":3,"version":"0.7.0"})");
  using K = DownloadEvent::Kind;
  EXPECT_EQ(download_event_json({K::kStarted, 1024, 0}),
            R"({"data":{"contentLength":1024},"event":"Started"})");
  // An unknown length is sent as an explicit null, so the page finds the key in every start event.
  // The finish event carries no data object at all.
  EXPECT_EQ(download_event_json({K::kStarted, std::nullopt, 0}),
            R"({"data":{"contentLength":null},"event":"Started"})");
  EXPECT_EQ(download_event_json({K::kProgress, std::nullopt, 512}),
            R"({"data":{"chunkLength":512},"event":"Progress"})");
  EXPECT_EQ(download_event_json({K::kFinished, std::nullopt, 0}), R"({"event":"Finished"})");
}

}  // namespace
}  // namespace kavelt::update
