/*
 * Runs the text and URL helpers over tables of input and expected output. The URL tables go
 * through expect_serialised, which parses each input and compares the serialized form, or its
 * absence, with the expected one. Their inputs pair spellings that must be rewritten to one
 * canonical form with ones that must be refused.
 */
#include <gtest/gtest.h>

#include "text_codec.h"
#include "url.h"

namespace kavelt {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  // One mark stands for the longest start of a valid sequence: E4 B8 could still have become a
  // character, so it yields one. After ED no byte above 9F may follow, so ED, A0 and 80 each fail
  // alone and yield three.
  const Case cases[] = {
      {"plain 中文", "plain 中文"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe4\xb8", "\xEF\xBF\xBD"},                              // cut three-byte sequence: one mark
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                        // byte-order mark stays
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Utf8Prefix, CountsScalarValuesNotBytes) {
  // Three characters here are 3 + 3 + 4 = 10 bytes, so a count taken in bytes would cut after the
  // first.
  EXPECT_EQ(utf8_prefix("中文😀ab", 3), "中文😀");
  EXPECT_EQ(utf8_prefix("ab", 300), "ab");
}

struct UrlCase {
  std::string in;
  std::optional<std::string> out;  // nothing: not a usable URL
};

template <std::size_t N>
void expect_serialised(const UrlCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    // Both sides are optionals, so a refused URL compares as nullopt and is never dereferenced.
    EXPECT_EQ(url ? std::optional(url->serialized) : std::nullopt, c.out) << c.in;
  }
}

TEST(Url, SerialisesLikeABrowser) {
  // Ports 80 and 443 vanish only as the default of their scheme, so 8443 stays, while 99999
  // exceeds 65535 and is refused. In /x/../y/./z the ".." takes x away and the "." drops out,
  // leaving /y/z.
  const UrlCase cases[] = {
      {"HTTP://Example.COM:80/a b?q=\"1\"#f", "http://example.com/a%20b?q=%221%22#f"},
      {"https://h:443", "https://h/"},
      {"https://h:8443/x/../y/./z", "https://h:8443/y/z"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://h:99999/", std::nullopt},
      {"http://", std::nullopt},
      {"/relative", std::nullopt},
      {"", std::nullopt},
      {"http://h/中", "http://h/%E4%B8%AD"},
  };
  expect_serialised(cases);
}

TEST(Url, HostsAreCheckedAndWrittenInTheirCanonicalForm) {
  // Of two equally long zero runs the first is shortened. In 0x7F.1 the last number fills the
  // remaining three bytes, giving 127.0.0.1. The numeric last label of host.09 makes it an IPv4
  // address, where 09 is not valid octal.
  const UrlCase cases[] = {
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[::1 ]/", std::nullopt},
      {"http://[::1\x01]/", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[1::2::3]/", std::nullopt},
      {"http://[12345::]/", std::nullopt},
      {"http://[::1.2.3]/", std::nullopt},
      {"http://[::]x/", std::nullopt},
      {"http://ex\xff\xfe.invalid/", std::nullopt},
      {"http://ex%ff.invalid/", std::nullopt},
      {"http://a%00b/", std::nullopt},
      {"http://a%20b/", std::nullopt},
      {"http://ex%41mple.COM/", "http://example.com/"},
      {"http://BÜCHER.example/", "http://xn--bcher-kva.example/"},
      {"http://\xef\xbc\xa1.example/", "http://a.example/"},  // full-width A
      {"http://中文.example:8080/x", "http://xn--fiq228c.example:8080/x"},
      {"http://中 文/", std::nullopt},
      {"http://0x7F.1:8080/", "http://127.0.0.1:8080/"},
      {"http://192.168.0.1./", "http://192.168.0.1/"},
      {"http://1.2.3.256/", std::nullopt},
      {"http://host.09/", std::nullopt},
  };
  expect_serialised(cases);
}

TEST(JoinBase, DropsTrailingSlashesAndAddsNone) {
  EXPECT_EQ(join_base("http://h/api/x///", "/matches?page=1"), "http://h/api/x/matches?page=1");
  EXPECT_EQ(join_base("http://h/api/x/", "matches"), "http://h/api/xmatches");
  // The base ends in a space, not a slash, so nothing is dropped from it.
  EXPECT_EQ(join_base(" http://h/ ", "/m"), " http://h/ /m");
  EXPECT_EQ(join_base("/", "/chat/completions"), "/chat/completions");
}

}  // namespace
}  // namespace kavelt
