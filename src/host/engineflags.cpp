#include "engineflags.h"

namespace {

constexpr std::string_view kScriptFlags = "--js-flags=--no-memory-reducer";

// Whether a whitespace-separated switch of `flags` is --js-flags (with or
// without a value).
bool namesScriptFlags(std::string_view flags) {
  constexpr std::string_view name = "--js-flags";
  std::size_t at = 0;
  while (at < flags.size()) {
    const std::size_t start = flags.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = flags.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = flags.size();
    const std::string_view word = flags.substr(start, end - start);
    if (word.substr(0, name.size()) == name && (word.size() == name.size() || word[name.size()] == '='))
      return true;
    at = end;
  }
  return false;
}

}  // namespace

std::string engineFlags(std::string_view given) {
  // Whoever sets the script engine's flags by hand (to diagnose, say) gets
  // exactly those.
  if (namesScriptFlags(given)) return std::string(given);
  std::string flags(given);
  if (flags.find_first_not_of(" \t") != std::string::npos)
    flags += ' ';
  else
    flags.clear();
  flags += kScriptFlags;
  return flags;
}
