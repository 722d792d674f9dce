/*
 * Reads the settings by walking one JSON object member by member through a JsonReader, which holds
 * the position that later steps and errors depend on. Each known value goes into an optional
 * first, so a repeated or absent key can be told from one that holds an empty string. The
 * LlmConfig is filled only after the object has closed, the required keys are there and nothing
 * but white space follows.
 */
#include "llm_config.h"

#include <optional>

#include "json_reader.h"

namespace kavelt {

Result<LlmConfig> read_llm_config(std::string_view text) {
  JsonReader reader(text);
  reader.skip_ws();
  if (reader.at_end()) return reader.error("EOF while parsing a value");
  if (reader.peek() != '{') {
    // The other value is read to its end first, so broken JSON gets its own syntax error and only
    // a well-formed value is reported as the wrong type.
    auto other = reader.read_value();
    if (!other) return fail(other.error());
    return reader.error("invalid type: " + describe_json_value(other.value()) +
                        ", expected struct LlmConfig");
  }
  reader.consume('{');

  std::optional<std::string> base_url, model, platform_key, user_key;
  std::optional<bool> enable_search;

  // Returns nothing on success. The duplicate test comes before the value is read, so a second
  // "model" fails whatever it holds.
  auto take_string = [&](std::optional<std::string>& slot, const char* name) -> std::optional<Error> {
    if (slot) return reader.error(std::string("duplicate field `") + name + "`");
    auto v = reader.read_value();
    if (!v) return Error{v.error()};
    if (!v.value().is_string()) {
      return reader.error("invalid type: " + describe_json_value(v.value()) + ", expected a string");
    }
    slot = v.value().get<std::string>();
    return std::nullopt;
  };

  reader.skip_ws();
  if (!reader.consume('}')) {
    while (true) {
      reader.skip_ws();
      if (reader.at_end()) return reader.error("EOF while parsing an object");
      if (reader.peek() != '"') {
        // The offending character is consumed first, so the reader stands past it when the error
        // is made.
        reader.consume(*reader.peek());
        return reader.error("key must be a string");
      }
      auto key = reader.read_string();
      if (!key) return fail(key.error());
      reader.skip_ws();
      if (reader.at_end()) return reader.error("EOF while parsing an object");
      if (!reader.consume(':')) {
        reader.consume(*reader.peek());
        return reader.error("expected `:`");
      }
      const std::string& k = key.value();
      std::optional<Error> bad;
      if (k == "baseUrl") {
        bad = take_string(base_url, "baseUrl");
      } else if (k == "model") {
        bad = take_string(model, "model");
      } else if (k == "platformKey") {
        bad = take_string(platform_key, "platformKey");
      } else if (k == "userKey") {
        bad = take_string(user_key, "userKey");
      } else if (k == "enableSearch") {
        if (enable_search) return reader.error("duplicate field `enableSearch`");
        auto v = reader.read_value();
        if (!v) return fail(v.error());
        if (!v.value().is_boolean()) {
          return reader.error("invalid type: " + describe_json_value(v.value()) + ", expected a boolean");
        }
        enable_search = v.value().get<bool>();
      } else {
        // An unknown value still has to be parsed to find where it ends, so malformed JSON under
        // an unknown key fails the whole read.
        auto skipped = reader.read_value();
        if (!skipped) return fail(skipped.error());
      }
      if (bad) return *bad;
      reader.skip_ws();
      // After a comma the loop demands another key: {"model":"m",} fails with "key must be a
      // string".
      if (reader.consume(',')) continue;
      if (reader.consume('}')) break;
      if (reader.at_end()) return reader.error("EOF while parsing an object");
      reader.consume(*reader.peek());
      return reader.error("expected `,` or `}`");
    }
  }
  // These tests precede the one for trailing text, so "{} x" reports the missing baseUrl.
  if (!base_url) return reader.error("missing field `baseUrl`");
  if (!model) return reader.error("missing field `model`");

  reader.skip_ws();
  if (!reader.at_end()) {
    reader.consume(*reader.peek());
    return reader.error("trailing characters");
  }
  LlmConfig config;
  config.base_url = std::move(*base_url);
  config.model = std::move(*model);
  config.enable_search = enable_search.value_or(false);
  config.platform_key = platform_key.value_or("");
  config.user_key = user_key.value_or("");
  return config;
}

}  // namespace kavelt
