#include "ffmpeg_launch.h"

#include <cctype>

namespace kavelt::localpush {
namespace {

// The constant-rate option was renamed in 5.1; older releases refuse the new
// name and later ones warn about the old one.
bool knows_fps_mode(const std::optional<FfmpegVersion>& v) {
  return !v || v->major > 5 || (v->major == 5 && v->minor >= 1);
}

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<FfmpegVersion> ffmpeg_version_parse(std::string_view out) {
  out = out.substr(0, out.find_first_of("\r\n"));
  constexpr std::string_view kLead = "ffmpeg version ";
  const size_t lead = out.find(kLead);
  if (lead == std::string_view::npos) return std::nullopt;
  std::string_view v = out.substr(lead + kLead.size());
  // Release tags of the project's own tree read "n5.1.4"; a git build's
  // "N-12345-g..." has no release number.
  if (!v.empty() && v[0] == 'n') v.remove_prefix(1);
  FfmpegVersion parsed;
  size_t at = 0;
  auto number = [&](int& into) {
    const size_t start = at;
    long value = 0;
    while (at < v.size() && is_digit(v[at]) && at - start < 6) value = value * 10 + (v[at++] - '0');
    into = static_cast<int>(value);
    return at > start;
  };
  if (!number(parsed.major) || at >= v.size() || v[at] != '.') return std::nullopt;
  ++at;
  if (!number(parsed.minor)) return std::nullopt;
  // A date-named build ("2023-01-01-git-...") is no release either.
  if (at == v.size() || v[at] == '.' || v[at] == '-' || v[at] == ' ' || v[at] == '+' || v[at] == '~')
    return parsed;
  return std::nullopt;
}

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
      knows_fps_mode(in.version) ? "-fps_mode" : "-vsync",
      "cfr",
      "-c:a",
      "aac",
      "-b:a",
      "128k",
      "-ar",
      "48000",
      // A target that takes the connection and then says nothing would hold
      // ffmpeg, and with it the push, as if live: a read or write that waits
      // this long (microseconds) ends ffmpeg with an error.
      "-rw_timeout",
      "8000000",
      "-f",
      push_container_for(in.target),
      in.target,
  };
}

}  // namespace kavelt::localpush
