/*
 * Picks the ffmpeg executable by trying sources in a fixed order: the FFMPEG_PATH entry, the
 * configured candidates, ~/.local/bin, the cached copy, then a download into the cache. The first
 * source that answers ends the search. A candidate's single run serves as both test and version
 * source; the other sources are accepted first and run afterwards to read the version. The stop
 * token goes into the runs and the download, and is also checked between steps.
 */
#include "ffmpeg_locate.h"

#include <sys/stat.h>

#include <cstdlib>

#include "kavelt/build_settings.h"
#include "platform_process.h"
#include "sha256_digest.h"

namespace kavelt::localpush {
namespace {

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;  // follows links; any kind of entry
}

const char* env(const char* name) { return std::getenv(name); }

// Runs "<program> -version"; nullopt when it cannot run or does not end in time.
std::optional<std::string> version_output(const std::string& program, const FfmpegLocateConfig& config,
                                          const std::stop_token& stop) {
  ProcessSpec probe{program, {"-version"}, StreamMode::kInherit, StreamMode::kPipe, StreamMode::kNull};
  return process_run_output(probe, config.probe_limit, stop);
}

// A candidate found without a probe: its version is read once now. One
// that cannot tell is taken as the newest, as any unreadable version is.
FfmpegProgram with_version(std::string path, const FfmpegLocateConfig& config, const std::stop_token& stop) {
  auto out = version_output(path, config, stop);
  return {std::move(path), out ? ffmpeg_version_parse(*out) : std::nullopt};
}

}  // namespace

FfmpegLocateConfig ffmpeg_locate_defaults() {
  FfmpegLocateConfig c;
  c.download.base = settings::kFfmpegDownloadBase;
  c.download.sha256 = settings::kFfmpegSha256;
  return c;
}

std::string ffmpeg_platform_tag() {
#if defined(__x86_64__)
  return "linux-x64";
#elif defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-unknown";
#endif
}

std::optional<std::filesystem::path> app_local_data_dir() {
  std::filesystem::path base;
  // A relative value counts as unset: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share plus the identifier.
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = env("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / settings::kIdentifier;
}

Result<FfmpegProgram> ffmpeg_locate(const FfmpegLocateConfig& config, std::stop_token stop) {
  if (stop.stop_requested()) return fail(kFfmpegSearchStopped);
  // Settled before the search, so without a data directory the call fails before FFMPEG_PATH or a
  // candidate is looked at.
  const auto cache_dir = app_local_data_dir();
  if (!cache_dir) return fail("unknown path");

  // Only existence is tested: an entry that cannot run is still returned, without a version, and
  // the search ends there. A missing one is passed over.
  if (const char* named = env("FFMPEG_PATH"); named && named[0] != '\0' && entry_exists(named))
    return with_version(named, config, stop);

  for (const std::string& candidate : config.probe_candidates) {
    if (auto out = version_output(candidate, config, stop))
      return FfmpegProgram{candidate, ffmpeg_version_parse(*out)};
    // A stopped probe gives nullopt just like a missing program, so the stop is told apart here
    // before the next candidate runs.
    if (stop.stop_requested()) return fail(kFfmpegSearchStopped);
  }

  if (const char* home = env("HOME")) {
    const std::string user_bin = std::string(home) + "/.local/bin/ffmpeg";
    if (entry_exists(user_bin)) return with_version(user_bin, config, stop);
  }

  const std::string tag = ffmpeg_platform_tag();
  const auto cache_path = *cache_dir / ("ffmpeg-" + tag);
  // The file is hashed on each search that gets this far; a missing or mismatching copy is not run
  // but leads to the download.
  if (auto digest = sha256_file_hex(cache_path); digest && sha256_matches(*digest, config.download.sha256))
    return with_version(cache_path.string(), config, stop);
  if (stop.stop_requested()) return fail(kFfmpegSearchStopped);

  if (auto r = ffmpeg_download(*cache_dir, cache_path, tag, config.download, stop); !r)
    return fail(r.error());
  return with_version(cache_path.string(), config, stop);
}

}  // namespace kavelt::localpush
