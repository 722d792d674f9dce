#include "ffmpeg_launch.h"

#include <gtest/gtest.h>

namespace kavelt::localpush {
namespace {

TEST(FfmpegLaunch, ArgumentsForAStudioPush) {
  const auto args = ffmpeg_launch_args({"rtmp://live.example/app/key", 1280, 720, 15});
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
                                             "-f",
                                             "flv",
                                             "rtmp://live.example/app/key"};
  EXPECT_EQ(args, expected);
}

TEST(FfmpegLaunch, RateIsWrittenInFull) {
  const auto args = ffmpeg_launch_args({"srt://h:1", 0, 0, 4294967295u});
  EXPECT_EQ(args[26], "4294967295");
  EXPECT_EQ(args[36], "mpegts");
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
      EXPECT_EQ(r.error().rfind("推流地址无效：", 0), 0u);
    }
  }
  EXPECT_EQ(push_container_for(push_target_normalize("SRT://h:1").value()), "mpegts");
}

}  // namespace
}  // namespace kavelt::localpush
