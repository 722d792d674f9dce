/*
 * Parses the argument text once, in the constructor, and keeps an object, the reader's reason for
 * refusing the text, or neither. The typed accessors look their key up through find() and answer
 * the value or a refusal text. When the text was unreadable nothing is found, and missing() passes
 * on to refused(), so the caller sees the parse failure and not an absent key.
 */
#include "command_args.h"

#include <limits>

#include "json_reader.h"

namespace kavelt {
namespace {

// The top-level key whose value the reader could not read, so a refusal
// names the argument at fault rather than the first one asked for.
std::optional<std::string> key_at_fault(std::string_view json_text) {
  // Walks the text a second time, member by member, up to the first value that cannot be read:
  // {"a":1,"b":tru} gives "b". If the fault lies elsewhere, such as a missing colon or text after
  // the closing brace, there is no key to name.
  JsonReader reader(json_text);
  reader.skip_ws();
  if (!reader.consume('{')) return std::nullopt;
  while (true) {
    reader.skip_ws();
    if (reader.peek() != '"') return std::nullopt;
    auto key = reader.read_string();
    if (!key) return std::nullopt;
    reader.skip_ws();
    if (!reader.consume(':')) return std::nullopt;
    if (!reader.read_value()) return key.take();
    reader.skip_ws();
    if (!reader.consume(',')) return std::nullopt;
  }
}

}  // namespace

// Readable text that is not an object leaves payload_ null, so required keys count as missing and
// optional ones as absent.
CommandArgs::CommandArgs(std::string command, std::string_view json_text) : command_(std::move(command)) {
  JsonReader reader(json_text);
  auto parsed = reader.read_document();
  if (!parsed) {
    unreadable_ = parsed.error();
    faulty_key_ = key_at_fault(json_text);
  } else if (parsed.value().is_object())
    payload_ = parsed.take();
}

// The pointer leads into payload_ and is good only as long as this object lives.
const nlohmann::json* CommandArgs::find(const char* key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

// Requires unreadable_ to be set, which the callers check first. The key found at fault takes
// precedence over the key asked for.
Error CommandArgs::refused(const char* key) const {
  return fail("invalid args `" + faulty_key_.value_or(key) + "` for command `" + command_ +
              "`: " + *unreadable_);
}

Error CommandArgs::missing(const char* key) const {
  if (unreadable_) return refused(key);
  return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " + command_ +
              " missing required key " + key);
}

Error CommandArgs::invalid(const char* key, const nlohmann::json& value, const char* expected,
                           bool value_error) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + command_ +
              "`: " + (value_error ? "invalid value: " : "invalid type: ") + describe_json_value(value) +
              ", expected " + expected);
}

Result<std::string> CommandArgs::string(const char* key) const {
  const auto* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, *v, "a string", false);
  return v->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(const char* key) const {
  // Checked before the lookup: an absent key is a normal answer here and would otherwise hide the
  // parse failure.
  if (unreadable_) return refused(key);
  const auto* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, *v, "a string", false);
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> CommandArgs::boolean(const char* key) const {
  const auto* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, *v, "a boolean", false);
  return v->get<bool>();
}

Result<uint32_t> CommandArgs::u32(const char* key) const {
  const auto* v = find(key);
  if (!v) return missing(key);
  // The number's kind and size choose the text: 4294967296 is one above the limit and gives
  // "invalid value", as does -1, while 1.5 is no integer and gives "invalid type".
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) return invalid(key, *v, "u32", true);
    return static_cast<uint32_t>(n);
  }
  if (v->is_number_integer()) return invalid(key, *v, "u32", true);  // negative
  return invalid(key, *v, "u32", false);
}

Result<std::map<std::string, std::optional<std::string>>> CommandArgs::text_map(const char* key) const {
  const auto* v = find(key);
  if (!v) return missing(key);
  if (!v->is_object()) return invalid(key, *v, "a map", false);
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [name, value] : v->items()) {
    // A null stays in the map as an entry without text, so it differs from a name that was not
    // sent. One value of another kind refuses the whole map, under the outer key's name.
    if (value.is_null())
      out.emplace(name, std::nullopt);
    else if (value.is_string())
      out.emplace(name, value.get<std::string>());
    else
      return invalid(key, value, "a string or null", false);
  }
  return out;
}

}  // namespace kavelt
