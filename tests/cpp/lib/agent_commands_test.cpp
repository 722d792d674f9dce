/*
 * Checks the exact request bytes, reply texts and error texts of agent_generate and llm_generate
 * over local connections. The fixture joins a recording server, an in-memory credential store and
 * a client with a five-second time-out into one CoreServices. A test sets the reply with answer(),
 * stores a model record with configure(), runs a command and then reads what the server saw. Cut
 * and silent replies come from RawServer, which sends hand-written bytes. The test thread sets the
 * reply while the server thread reads it, so both sides take the mutex.
 */
#include <gtest/gtest.h>

#include "agent_commands.h"
#include "keyring.h"
#include "test_support.h"

namespace kavelt {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::RecordingServer;

// Repeats whole strings, since std::string(n, c) takes a single byte and could not repeat a
// Chinese character.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class AgentCommands : public ::testing::Test {
 protected:
  AgentCommands()
      : server_([this](RecordingServer& s) {
          // The pattern matches every path, so a command that posts to a wrong path still gets its
          // reply and the mistake shows in the recorded request.
          s.server().Post(R"(/.*)", [this, &s](const httplib::Request& req, httplib::Response& res) {
            s.record(req);
            std::lock_guard lock(mutex_);
            res.status = status_;
            res.set_content(reply_, "application/json");
          });
        }) {
    client_ = testing::make_client(5s);
    // Both services are lambdas over this fixture, so the commands use the test's own store and
    // client.
    services_.credentials = [this]() -> cred::CredentialBackend& { return store_; };
    services_.http_client = [this]() -> Result<const http::HttpClient*> {
      return static_cast<const http::HttpClient*>(client_.get());
    };
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    reply_ = std::move(body);
  }
  // ASSERT_TRUE returns only from this helper: a failed store is reported, but the calling test
  // goes on.
  void configure(const std::string& record) { ASSERT_TRUE(keyring_store(store_, "llm-config", record).ok()); }
  // The address ends in three slashes while the chat test expects /llm/chat/completions, so
  // llm_generate has to drop them all before it adds its path. `extra` lands just before the
  // closing brace and must begin with a comma.
  std::string record(const std::string& extra = "") {
    return R"({"baseUrl":")" + server_.base() +
           R"(/llm///","model":"qwen","platformKey":"pk","userKey":"uk")" + extra + "}";
  }

  std::mutex mutex_;  // guards status_ and reply_, read on the server thread
  int status_ = 200;
  std::string reply_;
  // Declared after the mutex and the reply fields because its handler uses them: they are built
  // before the server and destroyed after it.
  RecordingServer server_;
  testing::MemoryCredentials store_;
  std::unique_ptr<http::HttpClient> client_;
  CoreServices services_;
};

// The reply is not JSON, which shows that agent_generate hands the body on without parsing it. No
// model record is stored, so the command must work without one.
TEST_F(AgentCommands, AgentPostsTheBodyAndAnswersTheReplyUnchanged) {
  answer(200, "not json at all");
  auto text = agent_generate({server_.base() + "/generate?token=t", R"({"matchId":1})"}, services_);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "not json at all");
  auto seen = server_.seen().back();
  EXPECT_EQ(seen.path, "/generate?token=t");
  EXPECT_EQ(seen.body, R"({"matchId":1})");
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen.headers.find("Accept")->second, "*/*");
  EXPECT_EQ(seen.headers.count("Authorization"), 0u);
}

TEST_F(AgentCommands, ErrorBodiesAreCutAtThreeHundredCharacters) {
  // This character takes three bytes in UTF-8, so a cut at 300 bytes would leave 100 characters
  // and fail here.
  const std::string body = repeat("错", 1000);
  answer(401, body);
  EXPECT_EQ(agent_generate({server_.base() + "/generate", "{}"}, services_).error(),
            "云 agent HTTP 401: " + repeat("错", 300));
  configure(record());
  EXPECT_EQ(llm_generate({"s", "p", true}, services_).error(), "LLM HTTP 401: " + repeat("错", 300));
  answer(503, "short");
  EXPECT_EQ(llm_generate({"s", "p", true}, services_).error(), "LLM HTTP 503: short");
}

TEST_F(AgentCommands, TransportFailuresCarryTheirPrefixes) {
  // Nothing listens on this port, so the connection is refused before any head arrives.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/generate";
  EXPECT_EQ(agent_generate({refused, "{}"}, services_).error(),
            "云 agent 请求: error sending request for url (" + refused + ")");
  EXPECT_EQ(agent_generate({"not a url", "{}"}, services_).error(), "云 agent 请求: builder error");

  // The head promises 9 bytes and 2 arrive, so the failure lies in reading the body: the prefix
  // changes and no address is named.
  RawServer cut(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"); });
  EXPECT_EQ(agent_generate({cut.base() + "/g", "{}"}, services_).error(),
            "云 agent 读取: 读取服务器回复时连接中断");
  configure(R"({"baseUrl":")" + cut.base() + R"(","model":"m","userKey":"k"})");
  EXPECT_EQ(llm_generate({"s", "p", false}, services_).error(), "LLM 读取: 读取服务器回复时连接中断");

  RawServer silent([](const std::string&) { return std::string(); });
  configure(R"({"baseUrl":")" + silent.base() + R"(","model":"m","userKey":"k"})");
  // The last argument shortens the wait to 300ms, where the client itself would allow five
  // seconds.
  EXPECT_EQ(llm_generate({"s", "p", false}, services_, {}, 300ms).error(),
            "LLM 请求: error sending request for url (" + silent.base() + "/chat/completions)");
}

TEST_F(AgentCommands, ChatRequestBodyIsCompactWithSortedKeys) {
  answer(200, R"({"choices":[{"message":{"role":"assistant","content":"风格：简洁"}}]})");
  configure(record());
  auto text = llm_generate({"系统\n\"说明\"", "文章", false}, services_);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "风格：简洁");
  auto seen = server_.seen().back();
  EXPECT_EQ(seen.path, "/llm/chat/completions");
  EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer uk");
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
  // Compared byte for byte: keys are sorted at each level, and Chinese text is sent as it is, not
  // as escapes.
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"系统\n\"说明\"","role":"system"},{"content":"文章","role":"user"}],)"
            R"("model":"qwen","temperature":0.7})");

  configure(record(R"(,"enableSearch":true)"));
  ASSERT_TRUE(llm_generate({"s", "p", true}, services_).ok());
  seen = server_.seen().back();
  // The third field of the request picks the key: true sends pk here, false sent uk above.
  EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer pk");
  EXPECT_EQ(
      seen.body,
      R"({"enable_search":true,"messages":[{"content":"s","role":"system"},{"content":"p","role":"user"}],)"
      R"("model":"qwen","temperature":0.7})");
}

// Every step on the way to the content must have the right type. A missing or mistyped step gives
// the same error as content that is null, a number or an array.
TEST_F(AgentCommands, OnlyAStringAtChoicesMessageContentIsAnAnswer) {
  configure(record());
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"choices":[{"message":{"content":""}}]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":5}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":["a"]}}]})", std::nullopt},
      {R"({"choices":[{"message":"text"}]})", std::nullopt},
      {R"({"choices":[1]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [reply, content] : cases) {
    answer(200, reply);
    auto r = llm_generate({"s", "p", false}, services_);
    if (content) {
      EXPECT_EQ(r.value(), *content) << reply;
    } else {
      EXPECT_EQ(r.error(), "LLM 无返回内容") << reply;
    }
  }
  // Text that is not JSON fails earlier, in the parser, so it has its own prefix and a position.
  answer(200, "oops");
  EXPECT_EQ(llm_generate({"s", "p", false}, services_).error(),
            "LLM 解析: expected value at line 1 column 1");
}

TEST_F(AgentCommands, ChecksRunInOrderBeforeAnythingIsSent) {
  EXPECT_EQ(llm_generate({"s", "p", true}, services_).error(),
            "未配置模型：请在设置里填写 API 地址 / 模型 / Key");
  store_.fail_with = cred::kErrorNoSuchLogonSession;
  EXPECT_EQ(llm_generate({"s", "p", true}, services_).error(),
            "keyring load: Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION");
  // Cleared so that configure() can store the records below.
  store_.fail_with = 0;

  struct Case {
    std::string record;
    bool platform;
    std::string error;
  };
  // The rows follow the order of the checks. In the second, column 14 is the closing brace, where
  // the reader learns that `model` is missing. The third lacks the platform key as well as an
  // address and a model, and only the key is reported, so the key is checked first. In the
  // seventh, the address "/" shrinks to nothing, which leaves a path without a host that cannot be
  // built into a request.
  const Case cases[] = {
      {"not json", true, "配置解析: expected ident at line 1 column 2"},
      {R"({"baseUrl":""})", true, "配置解析: missing field `model` at line 1 column 14"},
      {R"({"baseUrl":"","model":"","userKey":"u"})", true, "平台模型 Key 未配置（设置 → 平台 Key）"},
      {R"({"baseUrl":"","model":"","platformKey":"p"})", false, "请先在设置里填写你自己的模型 Key"},
      {R"({"baseUrl":"","model":"m","userKey":" "})", false, "模型配置不完整（地址/模型）"},
      {R"({"baseUrl":"b","model":"","userKey":"k"})", false, "模型配置不完整（地址/模型）"},
      {R"({"baseUrl":"/","model":"m","userKey":"k"})", false, "LLM 请求: builder error"},
      {R"({"baseUrl":"http://127.0.0.1:1","model":"m","userKey":"k\r\nX: y"})", false,
       "LLM 请求: builder error"},
  };
  for (const auto& c : cases) {
    configure(c.record);
    EXPECT_EQ(llm_generate({"s", "p", c.platform}, services_).error(), c.error) << c.record;
  }
  EXPECT_TRUE(server_.seen().empty());
}

}  // namespace
}  // namespace kavelt
