/*
 * Turns version text into a Semver and ranks two of them. Parsing cuts the text from the right:
 * build metadata first, then the pre-release part, so that only the three core numbers remain. The
 * comparison leans on what parsing has refused: an all-digit identifier in a parsed Semver fits
 * its integer type and has no leading zero, so a failed numeric() can be read as "alphanumeric"
 * there.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace kavelt::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leading zeros and values too large for unsigned long long give no value, just as non-digits do;
// "0" itself is accepted.
std::optional<unsigned long long> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The parts are views into `s`, which must outlive them. Empty parts are kept: "1..2" gives "1",
// "", "2", and "" gives one empty part, which the callers then refuse.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<Semver> semver_parse(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata goes first because it may contain '-': in "1.0.0+a-b" the dash would otherwise
  // start a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // "1.2.3-" must fail here, since an empty `pre` means "no pre-release" further down.
    if (pre.empty()) return std::nullopt;
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  Semver v;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : split_dots(pre)) {
      if (!identifier_ok(id)) return std::nullopt;
      if (all_digits(id) && !numeric(id)) return std::nullopt;  // leading zero
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering semver_compare(const Semver& a, const Semver& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With one list empty the sizes are compared in reverse, so the release wins: 1.0.0 against
  // 1.0.0-rc.1 gives 2 <=> 0, greater. Two releases give 0 <=> 0, equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    auto na = numeric(a.pre[i]), nb = numeric(b.pre[i]);
    if (na && nb) {
      if (auto c = *na <=> *nb; c != 0) return c;
    } else if (na || nb) {
      // Just one side is a number, and it ranks lower: alpha.1 comes before alpha.beta.
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (int c = a.pre[i].compare(b.pre[i]); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha comes before alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace kavelt::update
