// Versions as the updater compares them: parsing any text, and comparison
// as a total order (two versions split at the first newline).
#include <cstdint>

#include "fuzz_support.h"
#include "update/semver.h"

using namespace kavelt;
using kavelt::update::semver_compare;
using kavelt::update::semver_parse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [first, second] = fuzz::split_once(fuzz::as_text(data, size), '\n');
  auto a = semver_parse(first);
  auto b = semver_parse(second);
  if (a) fuzz::require(semver_compare(*a, *a) == 0, "a version equals itself", first);
  if (a && b) {
    const auto ab = semver_compare(*a, *b), ba = semver_compare(*b, *a);
    fuzz::require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "comparison is antisymmetric",
                  fuzz::as_text(data, size));
  }
  return 0;
}
