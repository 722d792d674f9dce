/*
 * Tests HttpClient over real local connections: what it sends, the stage and text of its failures,
 * the body bound, redirects, streaming, reuse of connections, proxies and TLS. RawServer and
 * KeepAliveServer answer with hand-written bytes, which allows cut, stalled and malformed replies;
 * RecordingServer and httplib's TLS server give regular ones. Each test starts its own servers and
 * builds its own client, so connection counts do not mix between tests. What a server thread
 * writes is read after the reply has come back, or through a mutex or an atomic.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>

#include "http_client.h"
#include "test_support.h"

namespace kavelt {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::RecordingServer;

// The length is taken from the body in bytes, so the two cannot disagree, and Connection: close
// tells the client not to reuse the connection.
std::string ok_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Leaves everything but the address at its default; tests that need a method, body, headers or
// time-out set them on the result.
http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

TEST(HttpClient, SendsOnlyWhatItIsAsked) {
  // Written on the server thread without a lock; the test reads it only after send() has returned.
  std::string head;
  RawServer server([&](const std::string& h) {
    head = h;
    return ok_reply("hi");
  });
  auto client = testing::make_client();
  auto reply = client->send(get(server.base() + "/a"));
  ASSERT_TRUE(reply.ok()) << reply.failure().text;
  EXPECT_EQ(reply.value().status, 200);
  EXPECT_EQ(reply.value().body, "hi");
  EXPECT_NE(head.find("Accept: */*\r\n"), std::string::npos);
  EXPECT_EQ(head.find("User-Agent"), std::string::npos);
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos);
}

// Each failure that comes before a response head counts as kSend: a refused connection, a silent
// server, and a silent server reached through a redirect. The text is the same for all, and only
// the address differs.
TEST(HttpClient, FailuresBeforeTheHeadSayErrorSendingRequest) {
  auto client = testing::make_client(300ms);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x?q=1";
  auto a = client->send(get(refused));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.failure().stage, http::Stage::kSend);
  EXPECT_EQ(a.failure().text, "error sending request for url (" + refused + ")");

  RawServer silent([](const std::string&) { return std::string(); });
  auto start = std::chrono::steady_clock::now();
  auto b = client->send(get(silent.base() + "/slow"));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.failure().text, "error sending request for url (" + silent.base() + "/slow)");
  // A wide bound: it only tells the 300ms time-out from a hang and leaves a slow machine room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // One time-out covers every hop; the text names the hop that got no head.
  RawServer hop([&](const std::string&) {
    return "HTTP/1.1 307 Temporary\r\nLocation: " + silent.base() + "/late\r\nContent-Length: 0\r\n\r\n";
  });
  start = std::chrono::steady_clock::now();
  auto d = client->send(get(hop.base() + "/first"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.failure().text, "error sending request for url (" + silent.base() + "/late)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A per-request time-out replaces the client's.
  auto c = testing::make_client(10s);
  auto r = get(silent.base() + "/slow");
  r.timeout = 200ms;
  EXPECT_EQ(c->send(r).failure().stage, http::Stage::kSend);
}

// Three of the 100 promised bytes arrive. As the head was complete, the failure belongs to the
// body and its text names no address.
TEST(HttpClient, BodyCutAfterTheHeadIsABodyFailure) {
  RawServer server(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"); });
  auto reply = testing::make_client()->send(get(server.base() + "/cut"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.failure().stage, http::Stage::kBody);
  EXPECT_EQ(reply.failure().text, "读取服务器回复时连接中断");
}

// A reply larger than the client keeps fails as a body failure, whether it
// says its length, sends it in chunks, or never ends; the endless one is cut
// long before the time-out, having held no more than the bound.
TEST(HttpClient, RepliesPastTheBodyBoundAreCut) {
  // Atomic because the server adds to it on its own thread while the test runs.
  std::atomic<uint64_t> endless_sent{0};
  RecordingServer server([&](RecordingServer& s) {
    s.server().Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/json");
    });
    s.server().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // httplib calls the provider after this handler has returned, so the count is held by a
      // shared pointer and not in a local variable.
      auto left = std::make_shared<size_t>(std::stoul(req.matches[1]));
      res.set_chunked_content_provider("application/json", [left](size_t, httplib::DataSink& sink) {
        // Chunks hold at most 300 bytes: 1001 bytes go out as 300, 300, 300 and 101. No length is
        // announced, so the client can notice the excess only while it counts the last chunk.
        const size_t n = std::min<size_t>(*left, 300);
        *left -= n;
        if (n > 0) return sink.write(std::string(n, 'y').data(), n);
        sink.done();
        return true;
      });
    });
    s.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'z');
        // Counted before the write, so the total may include a block that the client no longer
        // took.
        endless_sent += block.size();
        return sink.write(block.data(), block.size());
      });
    });
  });

  http::ClientOptions small;
  // The bound is inclusive: 1000 bytes are kept and 1001 are refused. The error text gives it as 1
  // KB.
  small.max_body = 1000;
  auto client = http::HttpClient::create(small).take();
  const std::string too_large = "服务器回复过大（超过 1 KB），已停止接收";
  struct Case {
    std::string path;
    bool kept;
  };
  for (const Case& c : {Case{"/sized/1000", true}, Case{"/sized/1001", false}, Case{"/chunked/1000", true},
                        Case{"/chunked/1001", false}, Case{"/sized/50000000", false}}) {
    SCOPED_TRACE(c.path);
    auto reply = client->send(get(server.base() + c.path));
    if (c.kept) {
      ASSERT_TRUE(reply.ok()) << reply.failure().text;
      EXPECT_EQ(reply.value().body.size(), 1000u);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.failure().stage, http::Stage::kBody);
      EXPECT_EQ(reply.failure().text, too_large);
    }
  }

  // The default bound against a reply that never ends.
  auto standard = testing::make_client();
  const auto start = std::chrono::steady_clock::now();
  auto endless = standard->send(get(server.base() + "/endless"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.failure().stage, http::Stage::kBody);
  EXPECT_EQ(endless.failure().text, "服务器回复过大（超过 8 MB），已停止接收");
  EXPECT_LT(took, 10s);
  // At least the whole bound has left the server, so the client did not give up before the limit
  // was reached.
  EXPECT_GE(endless_sent.load(), http::kDefaultMaxBody);
}

TEST(HttpClient, RedirectsAreFollowedUpToTenAndOnlyToHttp) {
  RawServer server([](const std::string& head) {
    if (head.starts_with("GET /loop"))
      return std::string("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    if (head.starts_with("GET /ftp"))
      return std::string("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n");
    if (head.starts_with("GET /bad-host"))
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: http://ex\xff\xfe.invalid/\r\nContent-Length: 0\r\n\r\n");
    if (head.starts_with("GET /once"))
      return std::string(
          "HTTP/1.1 301 Moved\r\nLocation: /final\r\nX-Hop: 1\r\nContent-Length: 5\r\n\r\nmoved");
    return ok_reply("final");
  });
  auto client = testing::make_client();
  auto once = client->send(get(server.base() + "/once"));
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once.value().status, 200);
  EXPECT_EQ(once.value().body, "final");
  // X-Hop came with the redirect, and only the headers of the last reply are handed back.
  EXPECT_FALSE(http::find_header(once.value().headers, "X-Hop"));

  // The requests for /once have already opened connections, so the loop is counted from here.
  const int before = server.connections();
  auto loop = client->send(get(server.base() + "/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.failure().text, "error following redirect for url (" + server.base() + "/loop)");
  // The first request and ten followed redirects make 11 connections; the next redirect is refused
  // without opening another.
  EXPECT_EQ(server.connections() - before, 11);

  auto ftp = client->send(get(server.base() + "/ftp"));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.failure().stage, http::Stage::kRedirect);

  // A host that is not text fails the redirect and never reaches the error text.
  auto bad_host = client->send(get(server.base() + "/bad-host"));
  ASSERT_FALSE(bad_host.ok());
  // The address is that of the reply that sent the redirect, not its target.
  EXPECT_EQ(bad_host.failure().text, "error following redirect for url (" + server.base() + "/bad-host)");
}

TEST(HttpClient, RedirectIsFollowedFromItsHeadWhateverItsBodyDoes) {
  testing::KeepAliveServer server([](const std::string& head) -> std::string {
    // Both redirects promise 100 bytes and send 3. A client that read the body to its end would
    // fail on /cut, where the connection closes, and would run into its three-second time-out on
    // /stall, where it stays open.
    const std::string moved = "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 100\r\n";
    if (head.starts_with("GET /cut ")) return moved + "Connection: close\r\n\r\nabc";
    if (head.starts_with("GET /stall ")) return moved + "\r\nabc";  // the other 97 bytes never come
    return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
  });
  auto client = testing::make_client(3s);
  for (const char* path : {"/cut", "/stall"}) {
    auto reply = client->send(get(server.base() + path));
    ASSERT_TRUE(reply.ok()) << path << ": " << reply.failure().text;
    EXPECT_EQ(reply.value().status, 200) << path;
    EXPECT_EQ(reply.value().body, "final") << path;
  }
}

TEST(HttpClient, RedirectsDecideTheNextMethodAndBody) {
  std::mutex mutex;  // guards last (written on the server thread)
  std::string last;
  RawServer server([&](const std::string& head) {
    if (head.find(" /to/") != std::string::npos) {
      // The path names the status to answer with: in /to/302, skipping the five characters of "
      // /to/", blank included, leaves 302.
      const std::string code = head.substr(head.find(" /to/") + 5, 3);
      return "HTTP/1.1 " + code + " Moved\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n";
    }
    std::lock_guard lock(mutex);
    last = head;
    return ok_reply("final");
  });
  struct Case {
    const char* method;
    const char* status;
    std::string request_line;  // of the hop after the redirect
    bool body;
  };
  // A PUT must never arrive without the body it was sent with.
  const Case cases[] = {
      {"POST", "302", "GET /final", false},   {"PUT", "301", "GET /final", false},
      {"DELETE", "303", "GET /final", false}, {"PUT", "307", "PUT /final", true},
      {"POST", "308", "POST /final", true},
  };
  auto client = testing::make_client();
  // In these cases 301, 302 and 303 turn the request into a GET without a body, while 307 and 308
  // repeat the method and the body.
  for (const auto& c : cases) {
    http::Request r = get(server.base() + "/to/" + c.status);
    r.method = c.method;
    r.body = "{\"n\":1}";
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    auto reply = client->send(r);
    ASSERT_TRUE(reply.ok()) << reply.failure().text;
    // Taken only after send() has returned, because the server's handler needs the same mutex to
    // answer. It is released at the end of each pass, before the next request.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(last.starts_with(c.request_line + " HTTP/1.1\r\n")) << c.method << c.status << "\n" << last;
    EXPECT_EQ(last.ends_with("{\"n\":1}"), c.body) << c.method << c.status;
    // Content-Type describes the body, so it has to go when the body goes.
    EXPECT_EQ(last.find("Content-Type") != std::string::npos, c.body) << c.method << c.status;
    EXPECT_NE(last.find("Authorization: Bearer t\r\n"), std::string::npos) << "same origin keeps it";
  }

  // The token stays behind when the redirect leads to another origin.
  RawServer away([&](const std::string&) {
    return "HTTP/1.1 302 Found\r\nLocation: " + server.base() + "/final\r\nContent-Length: 0\r\n\r\n";
  });
  // The two servers differ only in their port, and that is enough to make another origin.
  http::Request r = get(away.base() + "/x");
  r.headers = {{"Authorization", "Bearer t"}};
  ASSERT_TRUE(client->send(r).ok());
  std::lock_guard lock(mutex);
  EXPECT_EQ(last.find("Authorization"), std::string::npos) << last;
}

TEST(HttpClient, RefusesUnusableRequestsBeforeSending) {
  RawServer server([](const std::string&) { return ok_reply(""); });
  auto client = testing::make_client();
  struct Case {
    std::string url;
    http::Headers headers;
    std::string text;
  };
  // The address is named only where it could be parsed, and then in its normal form: Host.example
  // comes back in lower case. The last three rows have a good address but a header value with a
  // line break or a control character; a line break sent as it is would start a header of its own.
  const Case cases[] = {
      {"/chat/completions", {}, "builder error"},
      {"http://", {}, "builder error"},
      {"ftp://Host.example/x", {}, "builder error for url (ftp://host.example/x)"},
      {"mailto:a@b", {}, "builder error for url (mailto:a@b)"},
      {server.base() + "/x", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, "builder error"},
      {server.base() + "/x", {{"Authorization", "Bearer a\nb"}}, "builder error"},
      {server.base() + "/x", {{"Authorization", "Bearer \x01"}}, "builder error"},
  };
  for (const auto& c : cases) {
    http::Request r = get(c.url);
    r.headers = c.headers;
    auto reply = client->send(r);
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_EQ(reply.failure().stage, http::Stage::kBuild);
    EXPECT_EQ(reply.failure().text, c.text);
  }
  // The header rows point at this running server, so no connection at all shows that they were
  // refused before connecting.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, StreamsChunksAndStopsWhenAsked) {
  RecordingServer server([](RecordingServer& s) {
    s.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'x'), "application/octet-stream");
    });
  });
  auto client = testing::make_client();
  std::optional<uint64_t> length;
  std::size_t received = 0;
  // The first callback gets the head and answers whether to go on; the second gets each piece of
  // the body and answers whether it wants more.
  http::StreamHandler handler{[&](const http::StreamHead& h) {
                                length = h.content_length;
                                return h.status == 200;
                              },
                              [&](std::string_view chunk) {
                                received += chunk.size();
                                return true;
                              }};
  auto head = client->stream(get(server.base() + "/file"), handler);
  ASSERT_TRUE(head.ok()) << head.failure().text;
  EXPECT_EQ(length, 300000u);
  EXPECT_EQ(received, 300000u);

  // The head callback may be left empty. Refusing a chunk ends the transfer with kCancelled, the
  // same stage as a stop request from outside.
  http::StreamHandler refusing{{}, [](std::string_view) { return false; }};
  EXPECT_EQ(client->stream(get(server.base() + "/file"), refusing).failure().stage, http::Stage::kCancelled);

  // A stop request ends a transfer that is waiting on a silent peer. The
  // stop wakes the transfer at once (a few milliseconds); the bound leaves
  // a loaded machine room to schedule three threads, yet a stop that is
  // only noticed when libcurl next reports progress (about once a second)
  // misses it in most runs.
  RawServer silent([](const std::string&) { return std::string(); });
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    // Taken before the request, so the measured time includes the whole wake-up.
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto cancelled = client->stream(get(silent.base() + "/x"), handler, stop.get_token());
  // Taken before the join, so the end of the stopper thread is not counted in.
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(cancelled.failure().stage, http::Stage::kCancelled);
  EXPECT_LT(ended - stopped_at.load(), 500ms);
}

// Holds every request until `count` of them are in flight, so that each
// needs a connection of its own.
class InFlight {
 public:
  // `count` divides the arrivals into rounds, so it must not be zero.
  explicit InFlight(int count) : count_(count) {}
  void arrive() {
    std::unique_lock lock(mutex_);
    if (++arrived_ % count_ == 0) all_.notify_all();
    // Worked out under the lock right after the increment, so each caller knows its own round.
    // With a count of 8, arrivals 1 to 8 are round 0 and wait for a total of 8; arrivals 9 to 16
    // are round 1 and wait for 16.
    const int round = (arrived_ - 1) / count_;
    // arrived_ never goes down, so a caller that wakes late still finds its round complete. After
    // 10 seconds it stops waiting, so a missing request cannot hold the server for ever.
    all_.wait_for(lock, 10s, [&] { return arrived_ >= (round + 1) * count_; });
  }

 private:
  const int count_;
  std::mutex mutex_;  // guards arrived_
  std::condition_variable all_;
  int arrived_ = 0;
};

TEST(HttpClient, KeepsEightIdleConnectionsForReuse) {
  // Declared before the server, whose handlers use it, so it outlives them.
  InFlight in_flight(8);
  testing::KeepAliveServer server([&](const std::string&) {
    in_flight.arrive();
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto client = testing::make_client();
  // Sends eight requests at once, waits for them all and returns how many succeeded.
  auto round = [&] {
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&] { ok += client->send(get(server.base() + "/n")).ok() ? 1 : 0; });
    for (auto& c : callers) c.join();
    return ok.load();
  };
  ASSERT_EQ(round(), 8);
  ASSERT_EQ(server.connections(), 8);
  // Again eight requests are held at the same time. Had the client kept only seven connections,
  // the eighth request would have opened a ninth.
  ASSERT_EQ(round(), 8);
  EXPECT_EQ(server.connections(), 8) << "all 8 connections of the first round are reused";
}

TEST(HttpClient, ClosesConnectionsIdleForTheirLifetime) {
  testing::KeepAliveServer server(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  http::ClientOptions options;
  options.idle_lifetime = 1s;
  auto client = http::HttpClient::create(options).take();
  ASSERT_TRUE(client->send(get(server.base() + "/a")).ok());
  ASSERT_TRUE(client->send(get(server.base() + "/b")).ok());
  // The connection fell idle slightly before this moment, so the time measured from here can come
  // out a little under the full second; the check below therefore asks for 900ms.
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_EQ(server.connections(), 1) << "reused within its lifetime";

  // The client closes it by itself, with no further request to prompt it.
  while (server.closed_by_client() == 0 && std::chrono::steady_clock::now() - idle_from < 10s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed_by_client(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 900ms) << "not before its lifetime";

  // The next request opens a fresh connection.
  ASSERT_TRUE(client->send(get(server.base() + "/c")).ok());
  // The count includes the connection that was closed, so one fresh connection makes two.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ProxyVariablesInEitherCase) {
  std::string head;
  RawServer proxy([&](const std::string& h) {
    head = h;
    return ok_reply("via proxy");
  });
  // Removed so that a value from the surrounding environment cannot take the place of the
  // upper-case one.
  unsetenv("http_proxy");
  setenv("HTTP_PROXY", proxy.base().c_str(), 1);
  auto client = testing::make_client();
  // Names under .invalid never resolve, so a reply can only have come through the proxy.
  auto reply = client->send(get("http://upstream.invalid/p"));
  ASSERT_TRUE(reply.ok()) << reply.failure().text;
  EXPECT_EQ(reply.value().body, "via proxy");
  // A proxy is asked with the full address in the request line, where a server would get just the
  // path.
  EXPECT_TRUE(head.starts_with("GET http://upstream.invalid/p HTTP/1.1")) << head;

  // Hosts in NO_PROXY are reached directly.
  RawServer direct([](const std::string&) { return ok_reply("direct"); });
  // Set after the client was built, so the client has to look at this variable when it sends and
  // not only when it is created.
  setenv("no_proxy", "127.0.0.1", 1);
  auto bypass = client->send(get(direct.base() + "/p"));
  ASSERT_TRUE(bypass.ok());
  EXPECT_EQ(bypass.value().body, "direct");
  // The environment belongs to the whole process; left set, these would steer the requests of
  // later tests.
  unsetenv("HTTP_PROXY");
  unsetenv("no_proxy");
}

// A throw-away CA and a server certificate for 127.0.0.1, made with the
// openssl tool for this run only.
class TestCa {
 public:
  // Makes a self-signed CA, then a key and a signing request for the server, and lets the CA sign
  // that request. The steps are joined with &&, so ok_ is true only if each of them worked. The
  // address goes into subjectAltName because that is where a client looks for an IP address when
  // it checks the certificate.
  TestCa() {
    // The process id keeps runs at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kavelt-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string(), o = OPENSSL_CLI;
    const std::string script =
        o +
        " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kavelt-test-ca "
        "-keyout " +
        d + "/ca.key -out " + d + "/ca.pem 2>/dev/null && " + o +
        " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " + d +
        "/server.key -out " + d + "/server.csr 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > " +
        d + "/ext && " + o + " x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext -out " + d + "/server.pem 2>/dev/null";
    ok_ = std::system(script.c_str()) == 0;
  }
  ~TestCa() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST(HttpClient, HttpsVerifiesAgainstTheGivenRoots) {
  // Declared before the server, so the certificate files are removed only after the server is
  // gone.
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  httplib::SSLServer server(ca.file("server.pem").c_str(), ca.file("server.key").c_str());
  server.Get("/secure",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  // Bound before the thread starts, so the port is known here and the thread only has to listen.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  // Stopped on every way out, a failed assertion's too.
  struct StopServer {
    httplib::SSLServer& server;
    std::thread& thread;
    ~StopServer() {
      // stop() makes listen_after_bind() return, so it has to come before the join, which would
      // otherwise wait for ever. Without the join, destroying a running std::thread would end the
      // program.
      server.stop();
      thread.join();
    }
  } stop_server{server, t};
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure";

  auto trusted = testing::make_client(5s, ca.file("ca.pem"))->send(get(url));
  ASSERT_TRUE(trusted.ok()) << trusted.failure().text;
  EXPECT_EQ(trusted.value().body, "tls");

  // Without the CA file the client falls back on its usual roots, which do not know the test CA.
  // The handshake fails before any head arrives, so this reads as a failure to send.
  auto system_roots = testing::make_client(5s)->send(get(url));
  ASSERT_FALSE(system_roots.ok());
  EXPECT_EQ(system_roots.failure().text, "error sending request for url (" + url + ")");
}

}  // namespace
}  // namespace kavelt
