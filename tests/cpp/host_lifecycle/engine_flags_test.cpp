#include <gtest/gtest.h>

#include "engineflags.h"

namespace {

struct FlagsCase {
  const char* given;
  const char* expected;
};

class EngineFlags : public testing::TestWithParam<FlagsCase> {};

TEST_P(EngineFlags, AddsTheScriptFlagsUnlessGivenOwn) {
  EXPECT_EQ(engineFlags(GetParam().given), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineFlags,
    testing::Values(FlagsCase{"", "--js-flags=--no-memory-reducer"},
                    FlagsCase{"  ", "--js-flags=--no-memory-reducer"},
                    FlagsCase{"--disable-gpu", "--disable-gpu --js-flags=--no-memory-reducer"},
                    // script engine flags set by hand are kept as they are
                    FlagsCase{"--js-flags=--trace-gc", "--js-flags=--trace-gc"},
                    FlagsCase{"--disable-gpu --js-flags=--trace-gc --x",
                              "--disable-gpu --js-flags=--trace-gc --x"},
                    FlagsCase{"--js-flags", "--js-flags"},
                    // a switch that only begins like it is another one
                    FlagsCase{"--js-flags-other=1", "--js-flags-other=1 --js-flags=--no-memory-reducer"}));

}  // namespace
