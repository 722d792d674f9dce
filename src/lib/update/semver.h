// Semantic versions (semver 2.0.0) as the updater compares them.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelt::update {

struct Semver {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  // build metadata is parsed and dropped: it takes no part in precedence
};

// Accepts "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with an optional leading "v",
// as release tags are often written; anything else is not a version.
std::optional<Semver> semver_parse(std::string_view text);

// Precedence order: a release ranks above its pre-releases, numeric
// identifiers compare as numbers and below alphanumeric ones.
std::strong_ordering semver_compare(const Semver& a, const Semver& b);

}  // namespace kavelt::update
