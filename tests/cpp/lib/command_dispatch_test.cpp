/*
 * Runs commands by name and JSON text through command_dispatch and compares the success flag and
 * the payload text exactly. invoke() turns the answering callback into a blocking call, so
 * commands that answer at once and those that answer from a worker are tested alike. The
 * credential store, the user data store, the restart handler and the environment are shared by the
 * whole process: the fixture sets the first and clears KAVELT_API_BASE before each of its tests,
 * and tests that replace the other two put them back at their end. Install warnings and TaskPool
 * are tested directly, without the dispatcher.
 */
#include <gtest/gtest.h>
#include <kavelt/build_settings.h>
#include <stdlib.h>

#include <future>

#include "command.h"
#include "core_services.h"
#include "platform_commands.h"
#include "task_pool.h"
#include "test_support.h"

namespace kavelt {
namespace {

// Runs one command and waits for its answer, from whichever thread it comes.
CommandAnswer invoke(const std::string& name, const std::string& args = "{}") {
  // The promise lives in this frame and the callback only refers to it, so waiting on the future
  // keeps it alive until the answer is in. A command has to answer exactly once: without an answer
  // this waits for ever, and a second one would reach a promise already set or gone.
  std::promise<CommandAnswer> answered;
  auto future = answered.get_future();
  command_dispatch(name, args, [&answered](CommandAnswer a) { answered.set_value(std::move(a)); });
  return future.get();
}

class CommandDispatch : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a base left by an earlier test is gone and the lambda
  // refers to the current store.
  void SetUp() override {
    unsetenv("KAVELT_API_BASE");
    core_services().credentials = [this]() -> cred::CredentialBackend& { return store_; };
  }
  testing::MemoryCredentials store_;
};

// The names differ from a real one in case, a trailing blank or a hyphen. The account is valid, so
// the arguments cannot be the reason for the refusal, and the name comes back as it was given.
TEST_F(CommandDispatch, NamesMatchExactly) {
  for (const char* name :
       {"Token_load", "token_load ", "token-load", "TOKEN_LOAD", "token", "", "plugin:app|version"}) {
    auto a = invoke(name, R"({"account":"session"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, std::string("Command ") + name + " not found");
  }
}

// Positions count characters from 1. `not json` starts like null and breaks at its second
// character. The lone surrogate of `prompt` ends at column 34, and `system` before it was read
// without trouble, so `prompt` is named. The trailing comma of the api_request row makes the brace
// at column 29 an error of the object itself, and that is charged to the first argument, `method`.
TEST_F(CommandDispatch, RefusesArgumentsInTableOrder) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // For `width`, the kind of number decides the wording. -1 and 4294967296, one more than a u32
  // can hold, are integers out of range and give an invalid value. 1.5, 5.0 and 1e3 are written as
  // floating point and give an invalid type, even where the number is whole; 1e3 is named as
  // 1000.0.
  const Case cases[] = {
      {"token_load", "{}",
       "invalid args `account` for command `token_load`: command token_load missing required key account"},
      // A JSON value that is not an object holds no keys...
      {"token_load", "[1]",
       "invalid args `account` for command `token_load`: command token_load missing required key account"},
      // ...but text the reader refuses is named by the reader's reason, not as a missing key.
      {"token_load", "not json",
       "invalid args `account` for command `token_load`: expected ident at line 1 column 2"},
      // The argument named is the one whose value the reader could not read.
      {"llm_generate", R"({"system":"s","prompt":"cut \ud83d","usePlatformKey":true})",
       "invalid args `prompt` for command `llm_generate`: lone leading surrogate in hex escape at line 1 "
       "column 34"},
      {"api_request", R"({"method":"GET","path":"/x",})",
       "invalid args `method` for command `api_request`: key must be a string at line 1 column 29"},
      {"token_load", R"({"account":null})",
       "invalid args `account` for command `token_load`: invalid type: null, expected a string"},
      {"token_load", R"({"account":7})",
       "invalid args `account` for command `token_load`: invalid type: integer `7`, expected a string"},
      {"token_store", R"({"account":"a","secret":["x"]})",
       "invalid args `secret` for command `token_store`: invalid type: sequence, expected a string"},
      {"local_push_start", R"({"target":"rtmp://x","width":"1280"})",
       "invalid args `width` for command `local_push_start`: invalid type: string \"1280\", expected u32"},
      {"local_push_start", R"({"target":"rtmp://x","width":-1})",
       "invalid args `width` for command `local_push_start`: invalid value: integer `-1`, expected u32"},
      {"local_push_start", R"({"target":"rtmp://x","width":1.5})",
       "invalid args `width` for command `local_push_start`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"local_push_start", R"({"target":"rtmp://x","width":5.0})",
       "invalid args `width` for command `local_push_start`: invalid type: floating point `5.0`, expected "
       "u32"},
      {"local_push_start", R"({"target":"rtmp://x","width":1e3})",
       "invalid args `width` for command `local_push_start`: invalid type: floating point `1000.0`, expected "
       "u32"},
      {"local_push_start", R"({"target":"rtmp://x","width":4294967296})",
       "invalid args `width` for command `local_push_start`: invalid value: integer `4294967296`, expected "
       "u32"},
      // Several wrong: only the first in table order is named.
      {"local_push_start", R"({"width":-1,"fps":"x"})",
       "invalid args `target` for command `local_push_start`: command local_push_start missing required key "
       "target"},
      {"llm_generate", R"({"system":"s","prompt":"p","usePlatformKey":"yes"})",
       "invalid args `usePlatformKey` for command `llm_generate`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"api_request", R"({"method":"GET","path":"/x","body":5})",
       "invalid args `body` for command `api_request`: invalid type: integer `5`, expected a string"},
      {"upload_avatar", R"({"bytesBase64":"","filename":"a","mime":"image/png","token":null})",
       "invalid args `token` for command `upload_avatar`: invalid type: null, expected a string"},
      {"capture_start", "{}",
       "invalid args `windowId` for command `capture_start`: command capture_start missing required key "
       "windowId"},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.payload, c.error) << c.args;
  }
}

TEST_F(CommandDispatch, EndpointsFollowTheApiBase) {
  const std::string fallback = settings::kFallbackFeedBase;
  struct Case {
    const char* api_base;  // nullptr: unset
    std::string ws_base;
  };
  const Case cases[] = {
      {"", fallback},
      {"https://h.example:8443/a/b", "wss://h.example:8443/ws"},
      {"http://h.example", "ws://h.example/ws"},
      {"HTTPS://h.example/x", "ws://h.example/ws"},
      {" https://h.example", "ws://h.example/ws"},
      {"h.example:8080/api", fallback},
      {"https://u@h.example:1?q#f/p", "wss://u@h.example:1?q#f/ws"},
  };
  for (const auto& c : cases) {
    setenv("KAVELT_API_BASE", c.api_base, 1);
    auto a = invoke("get_endpoints");
    ASSERT_TRUE(a.ok);
    // The API base is echoed as it was set, even where no feed address could be made from it. The
    // keys come in alphabetical order.
    EXPECT_EQ(a.payload, R"({"agentBase":")" + std::string(settings::kAgentBase) + R"(","apiBase":")" +
                             c.api_base + R"(","wsBase":")" + c.ws_base + R"("})");
  }
  setenv("KAVELT_API_BASE", "\xff\xfe", 1);  // not valid Unicode: the default
  EXPECT_NE(invoke("get_endpoints").payload.find(settings::kApiBaseDefault), std::string::npos);
  unsetenv("KAVELT_API_BASE");
  EXPECT_NE(invoke("get_endpoints").payload.find(std::string("\"apiBase\":\"") + settings::kApiBaseDefault),
            std::string::npos);
}

TEST_F(CommandDispatch, PlatformOnlyCommands) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string payload;
  };
  // Written out: a changed text in the code must fail here, not follow along.
  const std::string capture = "当前平台不支持原生窗口采集（仅 macOS；Windows 请用浏览器窗口选择器）";
  // A payload of a successful command is JSON, so idle carries its own quotes, while an error is
  // plain text. The stop commands succeed although nothing was started, so a caller need not know
  // whether anything is running.
  const Case cases[] = {
      {"capture_start", R"({"windowId":3})", false, capture},
      {"capture_audio_start", R"({"windowId":0})", false, capture},
      {"capture_list_windows", "{}", false, capture},
      {"capture_stop", "{}", true, "null"},
      {"capture_audio_stop", "{}", true, "null"},
      {"capture_permission_recheck", "{}", true, "true"},
      {"relaunch_chrome_antithrottle", "{}", false, "仅 macOS 支持"},
      {"local_push_status", "{}", true, "\"idle\""},
      {"local_push_stop", "{}", true, "null"},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.payload, c.payload) << c.name;
  }
}

// The system is passed in beside the path, so the macOS and Windows rules can both be checked on
// one machine.
TEST(InstallWarning, OnlyForRelocatedOrDownloadedPaths) {
  const auto mac = HostSystem::kMacos;
  const auto windows = HostSystem::kWindows;
  EXPECT_FALSE(install_warning_for_path("C:\\Program Files\\KAVELTRO-CN\\app.exe", windows));
  EXPECT_FALSE(install_warning_for_path("/opt/kaveltro/kaveltro-cn", mac));
  EXPECT_TRUE(install_warning_for_path("C:\\x\\AppTranslocation\\app.exe", windows));
  EXPECT_TRUE(install_warning_for_path("/Volumes/KAVELTRO/app", mac));
  EXPECT_TRUE(install_warning_for_path("/Users/a/Downloads/app", mac));
  // /Volumes counts only at the start of the path; the same name further down does not warn.
  EXPECT_FALSE(install_warning_for_path("/x/Volumes/app", mac));
  auto text = install_warning_for_path("/Volumes/x", mac);
  EXPECT_NE(text->find("请把 KAVELTRO-CN.app 拖到 /Applications"), std::string::npos);
}

TEST(InstallWarning, OtherSystemsNeverWarn) {
  // These paths carry the same markers that give a warning in the test above.
  for (const char* path : {"/home/a/Downloads/kaveltro-cn", "/Volumes/x", "/tmp/AppTranslocation/app"}) {
    EXPECT_FALSE(install_warning_for_path(path, HostSystem::kOther)) << path;
#if defined(__linux__)
    // Without a second argument the function judges by the system it runs on, and Linux has to
    // count as kOther.
    EXPECT_FALSE(install_warning_for_path(path)) << path;
#endif
  }
}

TEST_F(CommandDispatch, CredentialCommandsAnswerNullAndText) {
  // An account that is not stored reads as JSON null, and clearing it gives null as well.
  EXPECT_EQ(invoke("token_load", R"({"account":"session"})").payload, "null");
  EXPECT_EQ(invoke("token_clear", R"({"account":"session"})").payload, "null");
  EXPECT_TRUE(invoke("token_store", R"({"account":"session","secret":"a\"b"})").ok);
  // The secret is the three characters a"b: the escape is undone on the way in and written again
  // on the way out.
  EXPECT_EQ(invoke("token_load", R"({"account":"session"})").payload, R"("a\"b")");
  // Not checked on the way in: the reader of the record reports it later.
  EXPECT_TRUE(invoke("llm_config_set", R"({"config":"not json"})").ok);
  EXPECT_EQ(invoke("llm_config_get").payload, R"("not json")");
  // The key under which the record is stored is spelled out, because a changed key would no longer
  // find records saved before.
  EXPECT_TRUE(store_.items.count("llm-config.com.kaveltro.mirovane-app.cn"));
  store_.fail_with = cred::kErrorNoSuchLogonSession;
  EXPECT_EQ(invoke("llm_config_get").payload,
            "keyring load: Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION");
}

// The method is put in capitals and refused, and even this refusal has to come from another thread
// than the caller's. The payload is checked before the promise is set, so the check is done before
// the test can end.
TEST_F(CommandDispatch, TaskCommandsAnswerFromAWorker) {
  auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> where;
  command_dispatch("api_request", R"({"method":"patch","path":"/x"})", [&](CommandAnswer a) {
    EXPECT_EQ(a.payload, "unsupported method: PATCH");
    where.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(where.get_future().get(), caller);
}

TEST_F(CommandDispatch, TaskCommandsAnswerJson) {
  // Both commands get status 429. api_request counts it as a success and reports the status, the
  // body as text and the Retry-After header as a number; agent_generate turns it into an error.
  testing::RawServer server([](const std::string& head) {
    const std::string body = head.starts_with("POST /agent") ? "\"引号\"" : "{\"code\":0}";
    return "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  setenv("KAVELT_API_BASE", (server.base() + "/api").c_str(), 1);
  // A null body or token is accepted here, unlike the token of upload_avatar in the argument table
  // above, and the unknown key `extra` is ignored.
  auto reply = invoke("api_request", R"({"method":"get","path":"/m","body":null,"token":null,"extra":1})");
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, R"({"status":429,"body":"{\"code\":0}","retryAfter":3})");

  auto agent = invoke("agent_generate", R"({"url":")" + server.base() + R"(/agent","body":"{}"})");
  EXPECT_FALSE(agent.ok);
  // The quotes of the reply stand unescaped, since an error payload is not JSON.
  EXPECT_EQ(agent.payload, "云 agent HTTP 429: \"引号\"");
}

TEST_F(CommandDispatch, UserDataCommandsReadAndWriteTheStore) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kavelt-dispatch-data-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  UserDataStore store(std::filesystem::path(tmpl) / "data");
  // Kept and put back below, because the replacement refers to a store that ends with this test.
  auto saved = core_services().user_data;
  core_services().user_data = [&store]() -> UserDataStore& { return store; };
  // Before the first write `entries` is null and not an empty map, so a caller can tell that
  // nothing was ever saved.
  EXPECT_EQ(invoke("user_data_load").payload, R"({"damaged":false,"entries":null,"problem":null})");
  // Each change is a text to store or null; the null for `b` leaves no entry behind, as the next
  // load shows.
  EXPECT_EQ(invoke("user_data_write", R"({"changes":{"a":"1","b":null}})").payload, "null");
  EXPECT_EQ(invoke("user_data_load").payload, R"({"damaged":false,"entries":{"a":"1"},"problem":null})");
  EXPECT_EQ(invoke("user_data_write", R"({"changes":{"a":2}})").payload,
            "invalid args `changes` for command `user_data_write`: invalid type: integer `2`, expected a "
            "string or null");
  EXPECT_EQ(invoke("user_data_write", R"({"changes":[]})").payload,
            "invalid args `changes` for command `user_data_write`: invalid type: sequence, expected a map");
  core_services().user_data = saved;
  std::filesystem::remove_all(tmpl);
}

TEST_F(CommandDispatch, RestartNeedsTheHost) {
  EXPECT_FALSE(invoke("app_restart").ok);
  int restarts = 0;
  set_restart_handler([&] { ++restarts; });
  // The count is read as soon as the answer is in, so the handler has to run before the command
  // answers.
  EXPECT_EQ(invoke("app_restart").payload, "null");
  EXPECT_EQ(restarts, 1);
  // The handler refers to a local counter, so it is taken out before that counter is gone.
  set_restart_handler({});
}

TEST(TaskPool, ShutdownStopsRunningTasksAndRefusesNewOnes) {
  TaskPool pool;
  std::promise<void> started;
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(pool.submit([&](std::stop_token stop) {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_stop = true;
  }));
  // Tasks run side by side: a second one is not held up by the first.
  std::promise<void> second;
  // The first task is still looping, as nothing has asked it to stop, so a pool with one worker
  // would hang at the wait below.
  ASSERT_TRUE(pool.submit([&](std::stop_token) { second.set_value(); }));
  second.get_future().get();
  started.get_future().get();
  // saw_stop is read right after this returns, so shutdown() has to wait for running tasks to end
  // and not merely ask them to.
  pool.shutdown();
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(pool.submit([](std::stop_token) {}));
}

}  // namespace
}  // namespace kavelt
