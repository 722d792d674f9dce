// A call as the page sends it: a command name, checked against the windows'
// capability, and its JSON argument object, decoded by every accessor the
// command table uses.
#include <cstdint>

#include "capability.h"
#include "command_args.h"
#include "fuzz_support.h"
#include "json_reader.h"

using namespace kavelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [command, json] = fuzz::split_once(fuzz::as_text(data, size), '\n');
  // The page's command names arrive as JavaScript strings: always text.
  if (!utf8_valid(command)) return 0;
  for (const char* label : {"main", "radar", "other"}) {
    for (bool local_origin : {true, false}) {
      auto refusal = config::acl_refusal(label, command, local_origin);
      if (!refusal) continue;
      fuzz::require_text(*refusal, "refusal texts are text");
      fuzz::require(command.starts_with("plugin:") || !local_origin, "shell commands pass the capability check",
                    command);
    }
  }

  CommandArgs args{std::string(command), json};
  for (const char* key : {"account", "secret", "url", "path", "body", "mime", "filename", "config"}) {
    auto s = args.string(key);
    if (s) {
      fuzz::require_text(s.value(), "a decoded string is text");
    } else {
      fuzz::require_text(s.error(), "refusal texts are text");
      // A readable object names the key asked for; one the reader refuses
      // names the argument the reader stopped in.
      const bool readable = static_cast<bool>(JsonReader(json).read_document());
      fuzz::require(s.error().starts_with(readable ? std::string("invalid args `") + key + "` for command `"
                                                   : std::string("invalid args `")) &&
                        s.error().find("` for command `") != std::string::npos,
                    "refusals name an argument and the command", s.error());
    }
    auto o = args.optional_string(key);
    if (s) {
      fuzz::require(o && o.value() == s.value(), "both accessors read the same string");
    } else if (s.error().ends_with(std::string(" missing required key ") + key)) {
      fuzz::require(o && !o.value(), "a missing key is nothing to the optional accessor");
    }
    if (!o) fuzz::require_text(o.error(), "refusal texts are text");
  }
  for (const char* key : {"usePlatformKey"}) {
    auto b = args.boolean(key);
    if (!b) fuzz::require_text(b.error(), "refusal texts are text");
  }
  for (const char* key : {"width", "height", "fps", "windowId"}) {
    auto n = args.u32(key);
    if (!n) fuzz::require_text(n.error(), "refusal texts are text");
  }
  if (auto changes = args.text_map("changes")) {
    for (const auto& [key, value] : changes.value()) {
      fuzz::require_text(key, "a decoded key is text");
      if (value) fuzz::require_text(*value, "a decoded value is text");
    }
  } else {
    fuzz::require_text(changes.error(), "refusal texts are text");
  }
  return 0;
}
