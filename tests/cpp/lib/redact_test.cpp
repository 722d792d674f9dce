#include "redact.h"

#include <gtest/gtest.h>

namespace kavelt {
namespace {

TEST(RedactSecrets, MasksSecretsAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Console line of a failed feed socket.
      {"js: WebSocket connection to 'ws://127.0.0.1:17800/ws?token=eyJhbGc.x-y_z&lang=zh' failed",
       "js: WebSocket connection to 'ws://127.0.0.1:17800/ws?token=***&lang=zh' failed"},
      {"GET /a?access_token=abc;Api-Key=def&page=2#frag", "GET /a?access_token=***;Api-Key=***&page=2#frag"},
      {"password=hunter2 user=ann", "password=*** user=ann"},
      // The stream key is the RTMP path after the application.
      {"[rtmp @ 0x55] Server error: rtmp://live.example:1935/live/sk_9f8e7d?auth=1 refused",
       "[rtmp @ 0x55] Server error: rtmp://live.example:1935/live/***?auth=*** refused"},
      {"rtmps://a.example/app/key/more\n", "rtmps://a.example/app/***\n"},
      {"rtmp://a.example/live", "rtmp://a.example/live"},
      // ffmpeg naming an SRT target: the stream id holds the key.
      {"srt://ingest.example:9000?streamid=#!::r=live/sk_1,m=publish&latency=200: Connection timed out",
       "srt://ingest.example:9000?streamid=***&latency=200: Connection timed out"},
      {"srt://h:1?passphrase=abc123456789&streamid=publish/live/k", "srt://h:1?passphrase=***&streamid=***"},
      {"rtmp://h/live/sk_1: Input/output error", "rtmp://h/live/***: Input/output error"},
      {"srt://h:1?streamid=#!::r=live/k,m=publish: Connection timed out",
       "srt://h:1?streamid=***: Connection timed out"},
      {"https://ann:pa55@host.example/x", "https://ann:***@host.example/x"},
      {"https://ann@host.example/x", "https://ann@host.example/x"},
      {R"({"token": "a\"b", "name":"c", "refreshToken":"d"})",
       R"({"token": "***", "name":"c", "refreshToken":"***"})"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      // Nothing secret: unchanged, including text that only looks close.
      {"比分 2-1，page=3 token 到期", "比分 2-1，page=3 token 到期"},
      {"", ""},
      {"token=", "token="},
      {"\"key\":", "\"key\":"},
      {"://x", "://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavelt
