/*
 * Checks version parsing and ordering as Semantic Versioning defines them. Pairs of strings are
 * parsed, compared and reduced to -1, 0 or 1, and a second table lists strings that the parser
 * must turn down.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace kavelt::update {
namespace {

int cmp(const char* a, const char* b) {
  auto va = semver_parse(a), vb = semver_parse(b);
  EXPECT_TRUE(va && vb) << a << " / " << b;
  // The failed expectation does not end the function, so this return avoids reading an empty
  // result. 99 matches no expected value, so the row fails as well.
  if (!va || !vb) return 99;
  auto c = semver_compare(*va, *vb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(Semver, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"0.7.0", "0.6.0", 1},
      {"0.6.10", "0.6.9", 1},  // numeric, not lexical
      {"1.0.0", "0.99.99", 1},
      {"0.6.0", "0.6.0", 0},
      {"v0.6.0", "0.6.0", 0},
      {"0.6.0+build.7", "0.6.0+build.9", 0},      // build metadata takes no part
      {"1.0.0-alpha", "1.0.0", -1},               // a release outranks its pre-releases
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},       // a longer set ranks higher
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "0.9.9", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Semver, RejectsWhatIsNotAVersion) {
  // Near misses: too few or too many parts, leading zeros in a number or numeric identifier, empty
  // identifiers, a space in front and a letter outside ASCII.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", " 1.2.3", "1.2.3-é"})
    EXPECT_FALSE(semver_parse(bad)) << '"' << bad << '"';
}

}  // namespace
}  // namespace kavelt::update
