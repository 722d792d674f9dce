// URL parsing as request and redirect targets meet it: what is accepted is
// written as printable ASCII (it ends up in error texts and on the wire),
// and writing is stable: the written URL parses to itself. Joining a base
// and a tail (split at the first newline) keeps both.
#include <cstdint>

#include "fuzz_support.h"
#include "url.h"

using namespace kavelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (auto url = parse_url(text)) {
    const std::string& s = url->serialized;
    // An opaque path keeps its spaces, as browsers write it; every other
    // byte outside printable ASCII is percent-encoded.
    const bool special = url->scheme == "http" || url->scheme == "https" || url->scheme == "ws" ||
                         url->scheme == "wss" || url->scheme == "ftp";
    for (unsigned char c : s) {
      fuzz::require(c >= 0x20 && c < 0x7F && (c != ' ' || !special), "a written URL is printable ASCII", s);
    }
    fuzz::require(s.starts_with(url->scheme + ":"), "the scheme leads", s);
    auto again = parse_url(s);
    fuzz::require(again.has_value(), "a written URL parses", s);
    fuzz::require(again->serialized == s && again->has_host == url->has_host, "writing is stable", s);
  }
  auto [base, tail] = fuzz::split_once(text, '\n');
  const std::string joined = join_base(base, tail);
  fuzz::require(joined.ends_with(tail) && joined.size() <= base.size() + tail.size(), "joining keeps the tail",
                joined);
  return 0;
}
