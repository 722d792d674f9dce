// The signed updater: checks the static release manifest, downloads the
// package of this platform, verifies its minisign signature and replaces
// the installed executable.
//
// Manifest (JSON at each endpoint; a 204 reply means "no update"):
//   { "version": "0.7.0", "notes": "...", "pub_date": "2026-12-01T08:00:00Z",
//     "platforms": { "linux-x86_64": { "url": "https://.../kaveltro-cn",
//                                      "signature": "<base64 of the .minisig file>" } } }
// Releases are signed with a trusted comment that names their version as a
// "version:" token, e.g. "timestamp:1764576000 file:kaveltro-cn version:0.7.0".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "result.h"
#include "update/update_transport.h"

namespace kavelt::update {

inline constexpr const char* kPlatformTarget = "linux-x86_64";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string pubkey_base64;           // base64 of the two-line minisign .pub file
  bool require_signed_version = true;
  bool allow_http = false;
  std::string current_version;  // a semantic version
  std::string install_path;     // the executable a package replaces
  std::string target = kPlatformTarget;
};

struct UpdateInfo {
  std::string current_version;
  std::string version;  // as announced
  std::string date;     // "" when the manifest gives none
  std::string body;     // release notes, "" when none
  std::string download_url;
  std::string signature;  // the .minisig text
};

struct DownloadEvent {
  enum class Kind { kStarted, kProgress, kFinished };
  Kind kind;
  std::optional<uint64_t> content_length;  // kStarted
  uint64_t chunk_length = 0;               // kProgress
};
using ProgressFn = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings, Transport transport = curl_transport());

  // No value: no newer version is announced. `timeout` bounds each endpoint.
  Result<std::optional<UpdateInfo>> check(std::optional<std::chrono::milliseconds> timeout,
                                          std::stop_token stop = {}) const;

  // Downloads beside the installed file, verifies, then renames over it;
  // after any refusal the installed file is untouched.
  Result<Unit> download_and_install(const UpdateInfo& update, const ProgressFn& progress,
                                    std::stop_token stop = {}) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  Transport transport_;
};

// The shapes the page receives: the check's answer with its resource id,
// and the payload of one "kavelt://updater-progress" event.
std::string update_info_json(const UpdateInfo& update, uint32_t rid);
std::string download_event_json(const DownloadEvent& event);

}  // namespace kavelt::update
