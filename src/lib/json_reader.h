// A strict JSON reader that says why and where it stopped ("trailing
// characters at line 1 column 4"), for texts the shell reads from the store
// or from a remote service.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace kavelt {

// How a JSON value is named in "invalid type: ..." texts: "integer `5`",
// "string \"x\"", "null", "map", ...
std::string describe_json_value(const nlohmann::json& value);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The whole text as one value, white space allowed around it.
  Result<nlohmann::json> read_document();

  // Building blocks for readers of one fixed record.
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  std::optional<char> peek() const { return at_end() ? std::nullopt : std::optional<char>(text_[pos_]); }
  bool consume(char c);
  Result<nlohmann::json> read_value();
  Result<std::string> read_string();
  // reason + " at line L column C" for the current position.
  Error error(std::string reason) const;

 private:
  Result<nlohmann::json> read_number();
  Result<nlohmann::json> read_literal(std::string_view word, nlohmann::json value);
  Result<nlohmann::json> read_array();
  Result<nlohmann::json> read_object();
  void advance(std::size_t n = 1) { pos_ += n; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace kavelt
