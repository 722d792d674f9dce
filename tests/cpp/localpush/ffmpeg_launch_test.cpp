/*
 * Checks how an ffmpeg push is put together: which targets are accepted, which container goes with
 * them, how a version line is read and what argument list results. A target is first normalized,
 * and its scheme then selects the container. The parsed version selects the spelling of the
 * constant rate option, with an unknown version treated as the newest. Several tests read
 * arguments by index, so adding or moving one in the list shifts what they look at.
 */
#include "ffmpeg_launch.h"

#include <gtest/gtest.h>

namespace kavelt::localpush {
namespace {

TEST(FfmpegLaunch, ArgumentsForAStudioPush) {
  const auto args = ffmpeg_launch_args({"rtmp://live.example/app/key", 1280, 720, 15, std::nullopt});
  // The whole list is compared, order included, because ffmpeg applies options to the next input
  // or output named after them: those before "-i" describe the pipe, the later ones the stream
  // sent out. The width and height passed in do not appear among the arguments.
  const std::vector<std::string> expected = {"-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-probesize",
                                             "32",
                                             "-analyzeduration",
                                             "0",
                                             "-f",
                                             "matroska",
                                             "-i",
                                             "pipe:0",
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-tune",
                                             "zerolatency",
                                             "-b:v",
                                             "1500k",
                                             "-maxrate",
                                             "1500k",
                                             "-bufsize",
                                             "3000k",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-r",
                                             "15",
                                             "-fps_mode",
                                             "cfr",
                                             "-c:a",
                                             "aac",
                                             "-b:a",
                                             "128k",
                                             "-ar",
                                             "48000",
                                             "-rw_timeout",
                                             "8000000",
                                             "-f",
                                             "flv",
                                             "rtmp://live.example/app/key"};
  EXPECT_EQ(args, expected);
}

TEST(FfmpegLaunch, RateIsWrittenInFull) {
  // This is the largest 32-bit unsigned value; passed through a signed int it would come out as
  // -1. Index 26 is the value after "-r" and index 38 the one after the second "-f".
  const auto args = ffmpeg_launch_args({"srt://h:1", 0, 0, 4294967295u, std::nullopt});
  EXPECT_EQ(args[26], "4294967295");
  EXPECT_EQ(args[38], "mpegts");
}

TEST(FfmpegLaunch, VersionIsReadFromTheFirstLine) {
  struct Case {
    const char* output;
    std::optional<FfmpegVersion> version;
  };
  const Case cases[] = {
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021 the FFmpeg developers\nbuilt with",
       {{4, 4}}},
      {"ffmpeg version 4.3.6-0+deb11u1 Copyright (c) 2000-2023", {{4, 3}}},
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright", {{5, 1}}},
      {"ffmpeg version n5.1.4 Copyright", {{5, 1}}},
      {"ffmpeg version 6.0-static https://johnvansickle.com/ffmpeg/", {{6, 0}}},
      {"ffmpeg version 7.1", {{7, 1}}},
      {"ffmpeg version 10.12.1 Copyright", {{10, 12}}},
      // No release number: taken as the newest.
      {"ffmpeg version N-112345-g1a2b3c4d5e Copyright (c) 2000-2024", std::nullopt},
      {"ffmpeg version 2024-03-01-git-abc-full_build-www.example Copyright", std::nullopt},
      {"ffmpeg version git-2020-08-31-4a11a6f Copyright", std::nullopt},
      {"ffmpeg version 5 Copyright", std::nullopt},
      {"", std::nullopt},
      {"fake ffmpeg\nffmpeg version 4.4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ffmpeg_version_parse(c.output), c.version) << c.output;
}

// Before 5.1 ffmpeg refuses "-fps_mode" ("Unrecognized option") and only
// knows the constant rate as "-vsync cfr".
TEST(FfmpegLaunch, ConstantRateOptionFollowsTheVersion) {
  struct Case {
    std::optional<FfmpegVersion> version;
    const char* option;
  };
  // 5.0 and 5.1 sit on either side of the change, so comparing the major number alone would fail
  // one of them.
  for (const Case& c :
       {Case{{{4, 3}}, "-vsync"}, Case{{{4, 4}}, "-vsync"}, Case{{{5, 0}}, "-vsync"},
        Case{{{5, 1}}, "-fps_mode"}, Case{{{6, 0}}, "-fps_mode"}, Case{std::nullopt, "-fps_mode"}}) {
    const auto args = ffmpeg_launch_args({"rtmp://h/a/k", 1280, 720, 15, c.version});
    // Both spellings take an option and a value, so the length stays 40; the check also keeps the
    // indexing below in range.
    ASSERT_EQ(args.size(), 40u);
    // The -1 only labels the case without a version in a failure message.
    EXPECT_EQ(args[27], c.option) << (c.version ? c.version->major : -1);
    EXPECT_EQ(args[28], "cfr");
  }
}

TEST(FfmpegLaunch, ContainerFollowsTheScheme) {
  struct Case {
    const char* target;
    const char* container;
  };
  for (const Case& c :
       {Case{"srt://h:9000?streamid=x", "mpegts"}, Case{"rtmp://h/a", "flv"}, Case{"rtmps://h/a", "flv"},
        Case{"rtmp://h/a?u=srt://x", "flv"}, Case{"srt", "mpegts"}, Case{"", "flv"}})
    EXPECT_EQ(push_container_for(c.target), c.container) << c.target;
}

TEST(FfmpegLaunch, OnlyStreamingTargetsAreAccepted) {
  struct Case {
    std::string target;
    const char* normalized;  // nullptr: refused
  };
  // Only the scheme is lowered. The rest passes unchanged, including spaces and quotes, but
  // control characters such as newline, NUL and 0x7f cause a refusal, and so does a scheme with
  // nothing after it.
  const Case cases[] = {
      {"rtmp://live.example/app/key", "rtmp://live.example/app/key"},
      {"RTMPS://live.example/app/k y\"q", "rtmps://live.example/app/k y\"q"},
      {"SRT://10.0.0.1:9000?streamid=a", "srt://10.0.0.1:9000?streamid=a"},
      {"", nullptr},
      {"rtmp://", nullptr},
      {"file:///home/user/.bashrc", nullptr},
      {"pipe:1", nullptr},
      {"/tmp/out.flv", nullptr},
      {"http://h/x", nullptr},
      {"tcp://127.0.0.1:22", nullptr},
      {"rtmp://h/a\nb", nullptr},
      {std::string("rtmp://h/a\0b", 12), nullptr},
      {"rtmp://h/a\x7f", nullptr},
  };
  for (const Case& c : cases) {
    auto r = push_target_normalize(c.target);
    if (c.normalized) {
      ASSERT_TRUE(r) << c.target;
      EXPECT_EQ(r.value(), c.normalized);
    } else {
      ASSERT_FALSE(r) << c.target;
      // rfind with position 0 can only match at the start, so this tests for a prefix.
      EXPECT_EQ(r.error().rfind("推流地址无效：", 0), 0u);
    }
  }
  EXPECT_EQ(push_container_for(push_target_normalize("SRT://h:1").value()), "mpegts");
}

}  // namespace
}  // namespace kavelt::localpush
