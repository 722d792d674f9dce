// Every refusal the updater answers, in one place. The first five are
// shown to the user verbatim and are matched by callers: keep them exact.
#pragma once

#include <string>
#include <string_view>

namespace kavelt::update::texts {

// Answered for an endpoint of the settings and also for a download url named by the manifest,
// unless allow_http is set.
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kWrongKey =
    "The signature was created with a different key than the one provided";
// Answered when the trusted comment has no version token and require_signed_version is on; with it
// off, the install goes on.
inline constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

// Both versions are quoted as passed in, so signed "0.6.0" and announced "0.7.0" both appear in
// the text.
inline std::string version_mismatch(std::string_view signed_version, std::string_view announced) {
  std::string t = "The update was signed for version ";
  t += signed_version;
  t += " but the update endpoint announced version ";
  t += announced;
  t += ". The endpoint response may have been tampered with to force installing a different release.";
  return t;
}

inline std::string bad_public_key(std::string_view detail) {
  return "The configured updater public key is invalid: " + std::string(detail);
}
inline std::string bad_signature(std::string_view detail) {
  return "The update signature could not be read: " + std::string(detail);
}
// In a check, some of these texts end it at once, while others are kept as the last error while
// the next endpoint is tried.
inline std::string bad_manifest(std::string_view detail) {
  return "The update manifest could not be read: " + std::string(detail);
}

inline constexpr std::string_view kNoEndpoint = "No updater endpoint is configured";
// Takes precedence over the transport's own error text when a stop was requested.
inline constexpr std::string_view kCancelled = "The update was cancelled";

}  // namespace kavelt::update::texts
