// Decoding of one command's JSON arguments, with the refusal texts the page
// sees: "invalid args `{key}` for command `{command}`: {detail}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace kavelt {

class CommandArgs {
 public:
  // A JSON value that is not an object decodes as an object without keys;
  // text the reader refuses fails every key with the reader's own reason,
  // since "missing" would send the caller looking for the wrong fault.
  CommandArgs(std::string command, std::string_view json_text);

  Result<std::string> string(const char* key) const;
  // Missing or null is nothing.
  Result<std::optional<std::string>> optional_string(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<uint32_t> u32(const char* key) const;
  // An object whose values are strings, or null for "nothing".
  Result<std::map<std::string, std::optional<std::string>>> text_map(const char* key) const;

  const std::string& command() const { return command_; }

 private:
  const nlohmann::json* find(const char* key) const;
  Error missing(const char* key) const;
  Error refused(const char* key) const;
  Error invalid(const char* key, const nlohmann::json& value, const char* expected, bool value_error) const;

  std::string command_;
  nlohmann::json payload_;
  std::optional<std::string> unreadable_;  // the reader's reason when the text is not JSON
  std::optional<std::string> faulty_key_;  // the argument whose value the reader stopped in
};

}  // namespace kavelt
