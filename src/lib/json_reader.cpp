/*
 * Parses JSON by recursive descent with one character of lookahead, and words values for error
 * messages. read_document has read_value choose a reader from the first character, then insists
 * that nothing but white space follows; arrays and objects call back into read_value for their
 * elements. The readers share the cursor pos_ and the nesting count depth_. The first failure ends
 * the parse and travels up with the position it was given where it arose.
 */
#include "json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "text_codec.h"

namespace kavelt {
namespace {

// Arrays and objects count together, because each open level costs stack through read_value: 128
// levels are accepted and the 129th is refused.
constexpr int kMaxDepth = 128;

std::string float_text(double d) {
  char buf[64];
  // A whole number keeps one decimal so that it still reads as floating point: 5.0 gives "5.0",
  // where %.17g would give "5". Below 1e16 this form stays short enough for buf; other values get
  // 17 significant digits, enough to identify the double.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    std::snprintf(buf, sizeof buf, "%.1f", d);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", d);
  }
  return buf;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      // Dumping through a JSON string supplies the quotes and escapes. The replace handler matters
      // because the default one throws on invalid UTF-8.
      return "string " + nlohmann::json(v.get<std::string>())
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error JsonReader::error(std::string reason) const {
  // Recounted from the start on each call, so successful parsing pays nothing for positions. The
  // column is the number of bytes, not characters, consumed since the last newline.
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fail(reason + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

void JsonReader::skip_ws() {
  while (!at_end() &&
         (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
    advance();
  }
}

bool JsonReader::consume(char c) {
  // At the end of the text peek() is an empty optional, which equals no character, so this needs
  // no end check.
  if (peek() == c) {
    advance();
    return true;
  }
  return false;
}

Result<nlohmann::json> JsonReader::read_document() {
  skip_ws();
  auto value = read_value();
  if (!value) return value;
  skip_ws();
  if (!at_end()) {
    // Stepping over the offending character first makes the column point at it: "1 x" reports
    // column 3.
    advance();
    return error("trailing characters");
  }
  return value;
}

Result<nlohmann::json> JsonReader::read_value() {
  skip_ws();
  auto c = peek();
  if (!c) return error("EOF while parsing a value");
  switch (*c) {
    case 'n':
      return read_literal("null", nullptr);
    case 't':
      return read_literal("true", true);
    case 'f':
      return read_literal("false", false);
    case '"': {
      auto s = read_string();
      // The message already holds its position, so it is passed on without going through error()
      // again.
      if (!s) return fail(s.error());
      return nlohmann::json(s.take());
    }
    case '[':
      return read_array();
    case '{':
      return read_object();
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return read_number();
      advance();
      return error("expected value");
  }
}

Result<nlohmann::json> JsonReader::read_literal(std::string_view word, nlohmann::json value) {
  // Comparing one character at a time separates a cut word from a wrong one: "nul" reports EOF,
  // "nux" an unexpected character at column 3. What follows the word is left to the next reader.
  for (char w : word) {
    if (at_end()) return error("EOF while parsing a value");
    if (text_[pos_] != w) {
      advance();
      return error("expected ident");
    }
    advance();
  }
  return value;
}

// Walks the JSON grammar first and converts afterwards, since the conversions alone would accept
// forms JSON forbids, such as leading zeros.
Result<nlohmann::json> JsonReader::read_number() {
  const std::size_t start = pos_;
  bool is_float = false;
  consume('-');
  auto digit = [&] { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) return at_end() ? error("EOF while parsing a value") : (advance(), error("invalid number"));
  if (text_[pos_] == '0') {
    advance();
    // A leading zero must stand alone before any fraction or exponent, so "01" fails at column 2.
    if (digit()) return (advance(), error("invalid number"));
  } else {
    while (digit()) advance();
  }
  if (consume('.')) {
    is_float = true;
    if (!digit()) return at_end() ? error("EOF while parsing a value") : (advance(), error("invalid number"));
    while (digit()) advance();
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    advance();
    // Takes at most one sign: in "1e+-5" the minus then fails the digit check.
    if (!consume('+')) consume('-');
    if (!digit()) return at_end() ? error("EOF while parsing a value") : (advance(), error("invalid number"));
    while (digit()) advance();
  }
  std::string_view num = text_.substr(start, pos_ - start);
  if (!is_float) {
    if (num.front() == '-') {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec == std::errc() && p == num.data() + num.size()) return nlohmann::json(v);
    } else {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec == std::errc() && p == num.data() + num.size()) return nlohmann::json(v);
    }
  }
  // Also reached by integers that do not fit: 18446744073709551616, one above the uint64_t
  // maximum, becomes a double. The copy is needed because strtod wants a terminator, which a
  // string_view does not promise.
  double d = std::strtod(std::string(num).c_str(), nullptr);
  // A literal such as 1e999 overflows to infinity, which JSON cannot express.
  if (!std::isfinite(d)) return error("number out of range");
  return nlohmann::json(d);
}

Result<std::string> JsonReader::read_string() {
  if (!consume('"')) return error("expected value");
  std::string out;
  const std::size_t start = pos_;
  while (true) {
    if (at_end()) return error("EOF while parsing a string");
    char c = text_[pos_];
    advance();
    if (c == '"') break;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20)
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at_end()) return error("EOF while parsing a string");
    char e = text_[pos_];
    advance();
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Moves the cursor only after four valid digits. The length check comes first, so an
        // escape cut off by the end of the text is also refused.
        auto hex4 = [&](uint32_t& v) -> bool {
          if (pos_ + 4 > text_.size()) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = text_[pos_ + k];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= h - '0';
            else if (h >= 'a' && h <= 'f')
              v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
              v |= h - 'A' + 10;
            else
              return false;
          }
          advance(4);
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(cp)) return error("invalid escape");
        std::u16string units(1, static_cast<char16_t>(cp));
        if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
          advance(2);
          uint32_t lo = 0;
          if (!hex4(lo)) return error("invalid escape");
          units += static_cast<char16_t>(lo);
        }
        auto utf8 = utf16_to_utf8(units);
        if (!utf8) return error("lone leading surrogate in hex escape");
        out += *utf8;
        break;
      }
      default:
        return error("invalid escape");
    }
  }
  // Raw bytes were copied unchecked, so the finished string is validated once. Resetting the
  // cursor to start makes the error name the opening quote's column.
  if (!utf8_valid(out)) {
    pos_ = start;
    return error("invalid unicode code point");
  }
  return out;
}

Result<nlohmann::json> JsonReader::read_array() {
  // Successful returns lower the count again, so it measures open levels, not arrays seen: [[],[]]
  // reaches 2.
  if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
  advance();
  auto arr = nlohmann::json::array();
  skip_ws();
  if (consume(']')) {
    --depth_;
    return arr;
  }
  while (true) {
    auto v = read_value();
    if (!v) return v;
    arr.push_back(v.take());
    skip_ws();
    // A comma obliges another value, so "[1,]" fails in read_value with "expected value" at column
    // 4.
    if (consume(',')) continue;
    if (consume(']')) break;
    if (at_end()) return error("EOF while parsing a list");
    advance();
    return error("expected `,` or `]`");
  }
  --depth_;
  return arr;
}

Result<nlohmann::json> JsonReader::read_object() {
  if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
  advance();
  auto obj = nlohmann::json::object();
  skip_ws();
  if (consume('}')) {
    --depth_;
    return obj;
  }
  while (true) {
    skip_ws();
    if (at_end()) return error("EOF while parsing an object");
    // This also refuses a trailing comma, because after one the loop comes back here and finds the
    // closing brace.
    if (peek() != '"') {
      advance();
      return error("key must be a string");
    }
    auto key = read_string();
    if (!key) return fail(key.error());
    skip_ws();
    if (at_end()) return error("EOF while parsing an object");
    if (!consume(':')) {
      advance();
      return error("expected `:`");
    }
    auto v = read_value();
    if (!v) return v;
    // A repeated key overwrites the earlier value: {"a":1,"a":2} keeps 2.
    obj[key.take()] = v.take();
    skip_ws();
    if (consume(',')) continue;
    if (consume('}')) break;
    if (at_end()) return error("EOF while parsing an object");
    advance();
    return error("expected `,` or `}`");
  }
  --depth_;
  return obj;
}

}  // namespace kavelt
