#include "ffmpeg_launch.h"

namespace kavelt::localpush {

Result<std::string> push_target_normalize(const std::string& target) {
  static const char* const kBad = "推流地址无效：仅支持 rtmp://、rtmps:// 或 srt:// 地址";
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7F) return fail(kBad);
  const size_t sep = target.find("://");
  if (sep == std::string::npos) return fail(kBad);
  std::string scheme = target.substr(0, sep);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "rtmp" && scheme != "rtmps" && scheme != "srt") return fail(kBad);
  if (target.size() == sep + 3) return fail(kBad);
  return scheme + target.substr(sep);
}

std::string push_container_for(const std::string& target) {
  return target.substr(0, target.find("://")) == "srt" ? "mpegts" : "flv";
}

std::vector<std::string> ffmpeg_launch_args(const FfmpegLaunchInput& in) {
  const std::string size = std::to_string(in.width) + "x" + std::to_string(in.height);
  const std::string audio = "tcp://127.0.0.1:" + std::to_string(in.audio_port) + "?listen=1";
  return {
      "-hide_banner",
      "-loglevel",
      "error",
      "-f",
      "rawvideo",
      "-pix_fmt",
      "rgba",
      "-s",
      size,
      "-r",
      std::to_string(in.fps),
      "-i",
      "pipe:0",
      "-f",
      "s16le",
      "-ar",
      "48000",
      "-ac",
      "2",
      "-i",
      audio,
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
      // Without it libx264 keeps RGBA's full chroma (High 4:4:4), which most
      // players and ingest servers refuse.
      "-pix_fmt",
      "yuv420p",
      "-c:a",
      "aac",
      "-b:a",
      "128k",
      "-f",
      push_container_for(in.target),
      in.target,
  };
}

}  // namespace kavelt::localpush
