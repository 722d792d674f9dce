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
  return {
      "-hide_banner",
      "-loglevel",
      "error",
      // The stream's header says all there is to know about both tracks:
      // nothing needs to be read ahead before the push can begin.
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
      // Pictures come on the page's times; a constant rate repeats the last
      // one where the page took none, so the picture lasts as long as the sound.
      "-r",
      std::to_string(in.fps),
      "-fps_mode",
      "cfr",
      "-c:a",
      "aac",
      "-b:a",
      "128k",
      "-ar",
      "48000",
      "-f",
      push_container_for(in.target),
      in.target,
  };
}

}  // namespace kavelt::localpush
