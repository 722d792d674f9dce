#include <gtest/gtest.h>
#include <unistd.h>

#include <kavelt/build_settings.h>

#include "keyring.h"
#include "llm_config.h"
#include "test_support.h"

namespace kavelt {
namespace {

const std::string kSessionTarget = "session.com.kaveltro.mirovane-app.cn";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Keyring, StoresUtf16LittleEndianUnderAccountDotIdentifier) {
  testing::MemoryCredentials store;
  EXPECT_EQ(keyring_load(store, "session").value(), std::nullopt);
  ASSERT_TRUE(keyring_store(store, "session", "first").ok());
  ASSERT_TRUE(keyring_store(store, "session", "a中😀").ok());

  ASSERT_EQ(store.items.count(kSessionTarget), 1u);
  const auto& item = store.items[kSessionTarget];
  EXPECT_EQ(item.user, "session");
  EXPECT_FALSE(item.comment.empty());
  const std::vector<uint8_t> utf16le = {'a', 0, 0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(item.blob, utf16le);
  EXPECT_EQ(keyring_load(store, "session").value(), "a中😀");

  ASSERT_TRUE(keyring_clear(store, "session").ok());
  EXPECT_TRUE(keyring_clear(store, "session").ok());  // nothing left: still fine
  EXPECT_EQ(keyring_load(store, "session").value(), std::nullopt);
}

TEST(Keyring, LimitsAreCheckedBeforeTheStore) {
  testing::MemoryCredentials store;
  const std::string full = repeat("😀", 640);  // 1280 UTF-16 code units
  ASSERT_TRUE(keyring_store(store, "session", full).ok());
  auto over = keyring_store(store, "session", full + "a");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(
      over.error(),
      "keyring store: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(keyring_load(store, "session").value(), full);

  const std::string long_account(514, 'a');
  const std::string entry = "keyring entry: Attribute 'user' is longer than platform limit of 513 chars";
  EXPECT_EQ(keyring_load(store, long_account).error(), entry);
  EXPECT_EQ(keyring_store(store, long_account, "x").error(), entry);
  EXPECT_EQ(keyring_clear(store, long_account).error(), entry);
  EXPECT_TRUE(keyring_store(store, std::string(513, 'a'), "x").ok());
}

TEST(Keyring, BlobsThatAreNotUtf16AreRefused) {
  testing::MemoryCredentials store;
  for (std::vector<uint8_t> blob :
       {std::vector<uint8_t>{'a', 0, 'b'}, std::vector<uint8_t>{0x3D, 0xD8, 'a', 0}}) {
    store.items[kSessionTarget] = {blob, "session", ""};
    EXPECT_EQ(keyring_load(store, "session").error(), "keyring load: Data is not UTF-8 encoded");
  }
}

TEST(Keyring, StoreErrorsBecomeTexts) {
  struct Case {
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {1312, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {2202, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {1004, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {87, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {5, "Platform secure storage failure: Windows error code 5"},
  };
  testing::MemoryCredentials store;
  ASSERT_TRUE(keyring_store(store, "session", "kept").ok());
  for (const auto& c : cases) {
    store.fail_with = c.code;
    EXPECT_EQ(keyring_load(store, "session").error(), "keyring load: " + c.text);
    EXPECT_EQ(keyring_store(store, "session", "new").error(), "keyring store: " + c.text);
    EXPECT_EQ(keyring_clear(store, "session").error(), "keyring clear: " + c.text);
  }
  // "Not found" is an answer when reading or deleting, a failure when writing.
  store.fail_with = 1168;
  EXPECT_EQ(keyring_load(store, "session").value(), std::nullopt);
  EXPECT_TRUE(keyring_clear(store, "session").ok());
  EXPECT_EQ(keyring_store(store, "session", "x").error(),
            "keyring store: No matching entry found in secure storage");
  store.fail_with = 0;
  EXPECT_EQ(keyring_load(store, "session").value(), "kept");
}

TEST(Keyring, TargetNamesWithControlCharactersAreRefused) {
  testing::MemoryCredentials store;
  ASSERT_TRUE(keyring_store(store, "session", "kept").ok());
  const std::string refused = "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER";
  for (const std::string& account :
       {kSessionTarget + std::string("\0zz", 3), std::string("sess\0ion", 8), std::string("session\n"),
        std::string("a\x1f"), std::string("a\x7f"), std::string("\t")}) {
    SCOPED_TRACE(::testing::PrintToString(account));
    EXPECT_EQ(keyring_store(store, account, "other").error(), "keyring store: " + refused);
    EXPECT_EQ(keyring_load(store, account).error(), "keyring load: " + refused);
    EXPECT_EQ(keyring_clear(store, account).error(), "keyring clear: " + refused);
  }
  EXPECT_EQ(store.items.size(), 1u);
  EXPECT_EQ(keyring_load(store, "session").value(), "kept");
  // Text beyond ASCII is not a control character.
  EXPECT_TRUE(keyring_store(store, "账户 é", "x").ok());
}

TEST(SecretService, RoundTripInTheSessionKeyring) {
  auto store = cred::make_secret_service_backend();
  const std::string account = "kavelt-test-" + std::to_string(::getpid());
  const std::string secret = "{\"accessToken\":\"中文😀\"}";
  auto stored = keyring_store(*store, account, secret);
  if (!stored.ok() && stored.error().starts_with("keyring store: Couldn't access platform secure storage")) {
    GTEST_SKIP() << "no unlocked Secret Service here: " << stored.error();
  }
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(keyring_load(*store, account).value(), secret);
  ASSERT_TRUE(keyring_store(*store, account, "second").ok());
  EXPECT_EQ(keyring_load(*store, account).value(), "second");
  // The store takes C strings: a NUL inside a name must not reach the record
  // the name would be cut to.
  const std::string cut_to_this = account + "." + settings::kIdentifier;
  EXPECT_FALSE(keyring_store(*store, cut_to_this + std::string("\0zz", 3), "other").ok());
  EXPECT_EQ(keyring_load(*store, account).value(), "second");
  ASSERT_TRUE(keyring_clear(*store, account).ok());
  EXPECT_EQ(keyring_load(*store, account).value(), std::nullopt);
}

TEST(LlmConfigReader, ReadsTheRecordStrictly) {
  auto full = read_llm_config(
      " {\"baseUrl\":\"https://llm.example/"
      "v1\",\"model\":\"m\",\"extra\":{\"x\":[1,null]},\"enableSearch\":true,"
      "\"platformKey\":\"p\",\"userKey\":\"u\"}\r\n");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full.value().base_url, "https://llm.example/v1");
  EXPECT_TRUE(full.value().enable_search);
  EXPECT_EQ(full.value().platform_key, "p");

  auto defaults = read_llm_config(R"({"baseUrl":"b","model":"m"})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults.value().enable_search);
  EXPECT_EQ(defaults.value().user_key, "");

  const std::pair<std::string, std::string> bad[] = {
      {R"({"baseUrl":"u"})", "missing field `model` at line 1 column 15"},
      {R"({"baseUrl":"u","model":"m"} x)", "trailing characters at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"baseUrl":"u",)", "EOF while parsing an object at line 1 column 15"},
      {"{\"baseUrl\":\"u\",\n\"model\":\"a\",\"model\":\"b\"}",
       "duplicate field `model` at line 2 column 20"},
      {R"({"baseUrl":"u","model":"m","enableSearch":null})",
       "invalid type: null, expected a boolean at line 1 column 46"},
      {R"({"baseUrl":"u","model":"m","userKey":null})",
       "invalid type: null, expected a string at line 1 column 41"},
      {R"({"BaseUrl":"u","model":"m"})", "missing field `baseUrl` at line 1 column 27"},
      {"[1]", "invalid type: sequence, expected struct LlmConfig at line 1 column 3"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_llm_config(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  EXPECT_TRUE(read_llm_config("not json").error().ends_with(" at line 1 column 2"));
}

}  // namespace
}  // namespace kavelt
