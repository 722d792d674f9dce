/*
 * Finds a newer release and installs it. A check walks the endpoints until one gives a usable
 * manifest, and turns the entry for this platform into an UpdateInfo. An install takes that
 * UpdateInfo, streams the package into a StagedFile, verifies the file and its signed version, and
 * commits as the last step. Nothing is kept between the two calls besides the settings and the
 * transport, and both methods are const. The two functions at the end shape the results as JSON.
 */
#include "update/updater.h"

#include <sodium.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "update/minisign.h"
#include "update/semver.h"
#include "update/staged_file.h"
#include "update/update_texts.h"

namespace kavelt::update {
namespace {

using nlohmann::json;

// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t kManifestLimit = 1 << 20;

bool is_https(const std::string& url) {
  constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return false;
  for (size_t i = 0; i < kHttps.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return false;
  return true;
}

// Drops a single leading v, so that "v0.7.0" and "0.7.0" compare as equal strings.
std::string strip_v(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  return std::string(v);
}

// A missing key and a value that is not a string both give "", so a null "pub_date" counts as
// absent.
std::string json_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The manifest carries the .minisig file base64-encoded; its plain text is
// taken as well.
Result<std::string> signature_text(const std::string& field) {
  if (field.starts_with("untrusted comment:")) return field;
  // Decoded base64 is shorter than its text, so the field's own size is enough room; `len` then
  // gives the real length. Spaces and line breaks in the field are ignored.
  std::string out(field.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), field.data(), field.size(),
                        " \r\n\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail(texts::bad_signature("the manifest's signature is not base64"));
  out.resize(len);
  return out;
}

struct Fetched {
  long status = 0;
  std::string body;
};

}  // namespace

Updater::Updater(UpdaterSettings settings, Transport transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {}

// Transport errors, HTTP statuses outside 2xx and replies that are not a JSON object move on to
// the next endpoint. Once a manifest object has been read, its answer is final: a bad version or a
// missing package ends the check with an error.
Result<std::optional<UpdateInfo>> Updater::check(std::optional<std::chrono::milliseconds> timeout,
                                                 std::stop_token stop) const {
  if (settings_.endpoints.empty()) return fail(std::string(texts::kNoEndpoint));
  // All endpoints are tested before the first request, so an insecure one fails the check even
  // when an earlier one would have answered.
  if (!settings_.allow_http)
    for (const auto& endpoint : settings_.endpoints)
      if (!is_https(endpoint)) return fail(std::string(texts::kInsecureEndpoint));
  auto current = semver_parse(settings_.current_version);
  if (!current)
    return fail("The application version " + settings_.current_version + " is not a semantic version");

  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    Fetched got;
    // The transport reports a refused chunk as an error like others; this flag lets the text below
    // name the real cause.
    bool too_large = false;
    FetchRequest req{endpoint, timeout, std::chrono::milliseconds{60'000}, !settings_.allow_http};
    FetchHandler handler{nullptr, [&](std::string_view chunk) {
                           // Tested before appending, so the body stays within 1048576 bytes:
                           // 1048000 held plus a chunk of 1000 is refused.
                           if (got.body.size() + chunk.size() > kManifestLimit) {
                             too_large = true;
                             return false;
                           }
                           got.body.append(chunk);
                           return true;
                         }};
    auto status = transport_(req, handler, stop);
    // Comes before the error test, or a cancelled request would count as a failed endpoint and the
    // next one would be tried.
    if (stop.stop_requested()) return fail(std::string(texts::kCancelled));
    if (!status) {
      last_error = too_large ? texts::bad_manifest("the reply is too large") : status.error();
      continue;
    }
    // 204 is also a 2xx status but has no body, so it must be handled before the parsing.
    if (status.value() == 204) return std::optional<UpdateInfo>{};
    if (status.value() < 200 || status.value() >= 300) {
      last_error = "The update endpoint " + endpoint + " answered HTTP " + std::to_string(status.value());
      continue;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    json manifest = json::parse(got.body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
      last_error = texts::bad_manifest("not a JSON object");
      continue;
    }
    std::string version = json_text(manifest, "version");
    auto announced = semver_parse(version);
    if (!announced)
      return fail(texts::bad_manifest("the version \"" + version + "\" is not a semantic version"));
    // Equal and older versions both mean no update. With 0.7.0 installed, an announced 0.7.0-rc.1
    // ranks lower and is not offered.
    if (semver_compare(*announced, *current) <= 0) return std::optional<UpdateInfo>{};

    auto platforms = manifest.find("platforms");
    // The order of the tests matters: operator[] on a mutable object would insert a null for an
    // absent key, so contains() comes first.
    if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(settings_.target) ||
        !(*platforms)[settings_.target].is_object())
      return fail(texts::bad_manifest("it offers no package for " + settings_.target));
    const json& entry = (*platforms)[settings_.target];
    UpdateInfo info;
    info.current_version = settings_.current_version;
    info.version = strip_v(version);
    info.date = json_text(manifest, "pub_date");
    info.body = json_text(manifest, "notes");
    info.download_url = json_text(entry, "url");
    info.signature = json_text(entry, "signature");
    if (info.download_url.empty() || info.signature.empty())
      return fail(texts::bad_manifest("the package of " + settings_.target + " lacks its url or signature"));
    return std::optional<UpdateInfo>(std::move(info));
  }
  // Reached only when no endpoint gave a final answer; the text is that of the last failure.
  return fail(last_error);
}

// The key, the signature text and the url are checked first, so a bad one is refused before a file
// is created or a byte is fetched.
Result<Unit> Updater::download_and_install(const UpdateInfo& update, const ProgressFn& progress,
                                           std::stop_token stop) const {
  auto key = minisign_key_from_setting(settings_.pubkey_base64);
  if (!key) return fail(key.error());
  auto sig_text = signature_text(update.signature);
  if (!sig_text) return fail(sig_text.error());
  auto sig = minisign_signature_parse(sig_text.value());
  if (!sig) return fail(sig.error());
  if (!settings_.allow_http && !is_https(update.download_url))
    return fail(std::string(texts::kInsecureEndpoint));

  // The staged file lives in this local, so each early return below also deletes it.
  auto staged = StagedFile::create(settings_.install_path);
  if (!staged) return fail(staged.error());
  std::string write_error;
  long status = 0;
  // No total limit, since a large package may take long; only the stall limit applies.
  FetchRequest req{update.download_url, std::nullopt, std::chrono::milliseconds{60'000},
                   !settings_.allow_http};
  FetchHandler handler{[&](const FetchHead& head) {
                         status = head.status;
                         if (head.status < 200 || head.status >= 300) return false;
                         if (progress) progress({DownloadEvent::Kind::kStarted, head.content_length, 0});
                         return true;
                       },
                       [&](std::string_view chunk) {
                         if (auto w = staged.value().write(chunk); !w) {
                           write_error = w.error();
                           return false;
                         }
                         if (progress) progress({DownloadEvent::Kind::kProgress, std::nullopt, chunk.size()});
                         return true;
                       }};
  auto fetched = transport_(req, handler, stop);
  // The most specific cause comes first, because a handler's refusal reaches us only as a general
  // transport error. For a 404, on_head stores the status and returns false, and the text names
  // HTTP 404. A status of 0 means no head arrived, so the transport's own text is used.
  if (stop.stop_requested()) return fail(std::string(texts::kCancelled));
  if (!write_error.empty()) return fail(write_error);
  if (status != 0 && (status < 200 || status >= 300))
    return fail("The update download answered HTTP " + std::to_string(status));
  if (!fetched) return fail(fetched.error());
  // Marks the end of the transfer, not a successful install: the verification and the rename can
  // still fail.
  if (progress) progress({DownloadEvent::Kind::kFinished, std::nullopt, 0});

  if (auto ok = minisign_verify_file(key.value(), sig.value(), staged.value().path()); !ok)
    return fail(ok.error());
  // Read only after the verification, since the global signature is what vouches for the trusted
  // comment.
  std::string signed_version = strip_v(minisign_signed_version(sig.value().trusted_comment));
  if (signed_version.empty()) {
    if (settings_.require_signed_version) return fail(std::string(texts::kUnsignedVersion));
  } else if (signed_version != strip_v(update.version)) {
    // A plain string comparison, not semver precedence: signed 0.6.0 against announced v0.7.0 is
    // refused, and so is 0.7.0 against 0.7.0+build.
    return fail(texts::version_mismatch(signed_version, update.version));
  }
  // The last point where a stop has effect; once commit starts it runs to its end.
  if (stop.stop_requested()) return fail(std::string(texts::kCancelled));
  return staged.value().commit();
}

// An empty date or body becomes JSON null, so the page can tell that the manifest gave none.
std::string update_info_json(const UpdateInfo& update, uint32_t rid) {
  json out = {{"rid", rid},
              {"currentVersion", update.current_version},
              {"version", update.version},
              {"date", update.date.empty() ? json(nullptr) : json(update.date)},
              {"body", update.body.empty() ? json(nullptr) : json(update.body)}};
  return out.dump();
}

// contentLength is null when the reply did not state its size.
std::string download_event_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::kStarted:
      return json{
          {"event", "Started"},
          {"data", {{"contentLength", event.content_length ? json(*event.content_length) : json(nullptr)}}}}
          .dump();
    case DownloadEvent::Kind::kProgress:
      return json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}}.dump();
    case DownloadEvent::Kind::kFinished:
      break;
  }
  return json{{"event", "Finished"}}.dump();
}

}  // namespace kavelt::update
