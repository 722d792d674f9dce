#include <gtest/gtest.h>
#include <stdlib.h>

#include "base64_strict.h"
#include "rest_proxy.h"
#include "test_support.h"

namespace kavelt {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;

std::string reply_with(const std::string& status_line, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class RestProxy : public ::testing::Test {
 protected:
  RestProxy()
      : server_([this](const std::string& request) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          return answer_;
        }) {
    setenv("KAVELT_API_BASE", (server_.base() + "/api/x///").c_str(), 1);
  }
  ~RestProxy() override { unsetenv("KAVELT_API_BASE"); }

  ClientProvider provider(std::chrono::milliseconds timeout = 5s) {
    auto client = std::shared_ptr<http::HttpClient>(testing::make_client(timeout));
    return [client]() -> Result<const http::HttpClient*> {
      return static_cast<const http::HttpClient*>(client.get());
    };
  }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? "" : requests_.back();
  }
  std::size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  std::string answer_ = reply_with("200 OK", "", "{\"code\":0}");
  std::mutex mutex_;  // guards requests_ (written by the server thread)
  std::vector<std::string> requests_;
  RawServer server_;
};

TEST_F(RestProxy, BuildsTheRequestFromMethodPathBodyAndToken) {
  struct Case {
    ApiRequestArgs args;
    std::string request_line;
    std::vector<std::string> headers_in_order;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"get", "/matches?page=1", std::nullopt, "tok"},
       "GET /api/x/matches?page=1 HTTP/1.1",
       {"Accept: application/json", "Authorization: Bearer tok"},
       {"Content-Type", "Content-Length"}},
      {{"GET", "/m", std::nullopt, ""},
       "GET /api/x/m HTTP/1.1",
       {"Accept: application/json"},
       {"Authorization"}},
      {{"GET", "/m", "", std::nullopt},
       "GET /api/x/m HTTP/1.1",
       {"Accept: application/json", "Content-Type: application/json", "Content-Length: 0"},
       {"Authorization"}},
      {{"delete", "/m/1", std::nullopt, std::nullopt}, "DELETE /api/x/m/1 HTTP/1.1", {}, {"Content-Type"}},
      {{"Post", "/m", R"({"a":"中"})", "t"},
       "POST /api/x/m HTTP/1.1",
       {"Accept: application/json", "Authorization: Bearer t", "Content-Type: application/json"},
       {}},
      {{"put", "matches", "x", std::nullopt},
       "PUT /api/xmatches HTTP/1.1",
       {"Content-Type: application/json"},
       {}},
  };
  for (const auto& c : cases) {
    auto reply = api_request(c.args, provider());
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().to_json(), R"({"status":200,"body":"{\"code\":0}","retryAfter":null})");
    const std::string seen = last_request();
    EXPECT_TRUE(seen.starts_with(c.request_line + "\r\n")) << seen;
    std::size_t at = 0;
    for (const auto& h : c.headers_in_order) {
      auto found = seen.find(h + "\r\n", at);
      ASSERT_NE(found, std::string::npos) << h << " in\n" << seen;
      at = found;
    }
    for (const auto& h : c.absent) EXPECT_EQ(seen.find(h + ":"), std::string::npos) << h;
    if (c.args.body) {
      EXPECT_TRUE(seen.ends_with("\r\n\r\n" + *c.args.body));
    }
  }
}

TEST_F(RestProxy, UnsupportedMethodsSendNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"patch", "unsupported method: PATCH"}, {"Get ", "unsupported method: GET "},
      {"", "unsupported method: "},           {"HEAD", "unsupported method: HEAD"},
      {"über", "unsupported method: ÜBER"},   {"straße", "unsupported method: STRASSE"},
      {"δ😀", "unsupported method: Δ😀"},
  };
  for (const auto& [method, text] : cases) {
    auto reply = api_request({method, "/m", std::nullopt, std::nullopt}, provider());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), text);
  }
  // The long s upper-cases to an ASCII S; it must not slip through unchecked.
  auto poſt = api_request({"po\xC5\xBFt", "/m", std::nullopt, std::nullopt}, provider());
  EXPECT_TRUE(poſt.ok());
  EXPECT_TRUE(api_request({"po\xEF\xAC\x86", "/m", std::nullopt, std::nullopt}, provider()).ok());  // ﬆ
  EXPECT_EQ(request_count(), 2u);
}

TEST_F(RestProxy, AnyStatusIsAReplyWithItsBodyAsText) {
  answer_ =
      reply_with("500 Internal Server Error",
                 "Retry-After:  7 \r\nContent-Type: text/html; charset=latin1\r\n", "<html>\xff</html>");
  auto reply = api_request({"GET", "/m", std::nullopt, std::nullopt}, provider());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().to_json(),
            "{\"status\":500,\"body\":\"<html>\xEF\xBF\xBD</html>\",\"retryAfter\":7}");
}

TEST(RetryAfter, OnlyPlainUnsignedNumbers) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"120", 120},
      {" 7 ", 7},
      {"+5", 5},
      {"\t3", 3},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"5\x01", std::nullopt},
      {"\xc2\xa0"
       "5",
       std::nullopt},
  };
  for (const auto& [value, seconds] : cases) EXPECT_EQ(parse_retry_after(value), seconds) << value;
}

TEST_F(RestProxy, TransportFailuresKeepTheirPrefixes) {
  const std::string port = std::to_string(testing::closed_port());
  setenv("KAVELT_API_BASE", ("HTTP://127.0.0.1:" + port + "/api").c_str(), 1);
  auto refused = api_request({"GET", "/m?a=b c", std::nullopt, std::nullopt}, provider());
  EXPECT_EQ(refused.error(),
            "request: error sending request for url (http://127.0.0.1:" + port + "/api/m?a=b%20c)");

  RawServer silent([](const std::string&) { return std::string(); });
  setenv("KAVELT_API_BASE", silent.base().c_str(), 1);
  auto stalled = api_request({"GET", "/m", std::nullopt, std::nullopt}, provider(300ms));
  EXPECT_EQ(stalled.error(), "request: error sending request for url (" + silent.base() + "/m)");

  RawServer cut(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nab"); });
  setenv("KAVELT_API_BASE", cut.base().c_str(), 1);
  auto body = api_request({"GET", "/m", std::nullopt, std::nullopt}, provider());
  EXPECT_EQ(body.error(), "read body: 读取服务器回复时连接中断");

  setenv("KAVELT_API_BASE", server_.base().c_str(), 1);
  auto injected = api_request({"GET", "/m", std::nullopt, "t\r\nX-Admin: 1"}, provider());
  EXPECT_EQ(injected.error(), "request: builder error");
  setenv("KAVELT_API_BASE", "ftp://files.example", 1);
  EXPECT_EQ(api_request({"GET", "/m", std::nullopt, std::nullopt}, provider()).error(),
            "request: builder error for url (ftp://files.example/m)");
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(RestProxy, FailedClientBuildFailsTheCommandAndIsTriedAgain) {
  int builds = 0;
  auto client = std::shared_ptr<http::HttpClient>(testing::make_client());
  ClientProvider flaky = [&]() -> Result<const http::HttpClient*> {
    if (++builds == 1) return fail("builder error");
    return static_cast<const http::HttpClient*>(client.get());
  };
  EXPECT_EQ(api_request({"GET", "/m", std::nullopt, std::nullopt}, flaky).error(), "request: builder error");
  EXPECT_TRUE(api_request({"GET", "/m", std::nullopt, std::nullopt}, flaky).ok());
}

TEST_F(RestProxy, UploadsOneMultipartPart) {
  answer_ = reply_with("200 OK", "Retry-After: 9\r\n", "done");
  uint64_t n = 0;
  auto counter = [&n] { return ++n; };
  auto reply = upload_avatar({"iVBORw==", "a\"b\\c\r\nd.png", "Image/PNG", ""}, provider(), {}, counter);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value().to_json(), R"({"status":200,"body":"done","retryAfter":null})");

  const std::string boundary = "0000000000000001-0000000000000002-0000000000000003-0000000000000004";
  const std::string seen = last_request();
  EXPECT_TRUE(seen.starts_with("POST /api/x/users/me/avatar HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Content-Type: multipart/form-data; boundary=" + boundary + "\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Authorization: Bearer \r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Accept: */*\r\n"), std::string::npos);
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c%0D%0Ad.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--" +
      boundary + "--\r\n";
  EXPECT_TRUE(seen.ends_with("\r\n\r\n" + body)) << seen;
}

TEST_F(RestProxy, UploadRefusesBadInputBeforeSending) {
  struct Case {
    AvatarArgs args;
    std::string error;
  };
  const Case cases[] = {
      {{"QUJD\n", "a.png", "image/png", "t"}, "base64 decode: Invalid symbol 10, offset 4."},
      {{"QUJD", "a.png", "", "t"}, "mime: builder error"},
      {{"QUJD", "a.png", "image", "t"}, "mime: builder error"},
      {{"QUJD", "a.png", "image/png; q", "t"}, "mime: builder error"},
      // An escaped line break would start a header line of its own in the part.
      {{"QUJD", "a.png", "image/png; a=\"\\\nX-Injected: 1\"", "t"}, "mime: builder error"},
      {{"QUJD", "a.png", "image/png; a=\"\\\x01\"", "t"}, "mime: builder error"},
      {{"QUJD", "a.png", "image/png; a=\"x\\\"", "t"},
       "mime: builder error"},  // the quote is escaped: unterminated
      {{"QUJD", "a.png", "image/png", "t\n"}, "upload request: builder error"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_avatar(c.args, provider()).error(), c.error);
  EXPECT_EQ(request_count(), 0u);

  RawServer silent([](const std::string&) { return std::string(); });
  setenv("KAVELT_API_BASE", silent.base().c_str(), 1);
  EXPECT_EQ(upload_avatar({"", "a", "image/png", "t"}, provider(300ms)).error(),
            "upload request: error sending request for url (" + silent.base() + "/users/me/avatar)");
}

TEST(Base64Strict, RefusesWithOffsets) {
  const std::pair<std::string, std::string> bad[] = {
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"=QUJ", "Invalid symbol 61, offset 0."},
      {"QUJD====", "Invalid symbol 61, offset 4."},
      {"QU=D", "Invalid symbol 61, offset 2."},
      {"Q", "Invalid input length: 1"},
      {"QUJDQ===", "Invalid symbol 61, offset 5."},
      {"QUJ", "Invalid padding"},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUK=", "Invalid last symbol 75, offset 2."},
  };
  for (const auto& [text, error] : bad)
    EXPECT_EQ(base64_decode_strict(text).error(), "base64 decode: " + error) << text;
  EXPECT_EQ(base64_decode_strict("").value(), "");
  EXPECT_EQ(base64_decode_strict("QUI=").value(), "AB");
  EXPECT_EQ(base64_decode_strict("+/8=").value(), "\xfb\xff");
}

}  // namespace
}  // namespace kavelt
