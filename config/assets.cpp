/*
 * Turns a page request into the bytes, content type and, for HTML, the embedded policy of a
 * packaged file. A request is resolved to a path of the generated table, the entry is
 * decompressed, its type is chosen from its bytes or name, and an .html page gets a policy built
 * for that page. No result is kept between calls, so serving a page again decompresses it and
 * builds its policy again.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "asset_table.h"
#include "csp.h"
#include "percent_decode.h"

namespace kavelt::config {
namespace {

// Binary search, which needs the table sorted by the same byte order as string_view's "<". The
// pointer returned points into the table itself.
const packed::PackedFile* find_file(std::string_view path) {
  const auto files = packed::files();
  const auto it =
      std::lower_bound(files.begin(), files.end(), path,
                       [](const packed::PackedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the wanted one, which may be a different file.
  return it != files.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress(const packed::PackedFile& file) {
  std::string out(file.plain_size, '\0');
  // Capacity of the buffer on the way in, number of decoded bytes on the way out. Data longer than
  // plain_size fails in the decoder; shorter data is caught by the comparison below.
  std::size_t size = out.size();
  const auto result =
      BrotliDecoderDecompress(file.brotli.size(), reinterpret_cast<const uint8_t*>(file.brotli.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size) return std::nullopt;
  return out;
}

struct Signature {
  // Lets a format be recognised past its start: WebP and WAV files both open with "RIFF" and a
  // length, and differ only at byte 8.
  std::size_t offset;
  // Bytes that contain a NUL need an explicit length. Built from a plain literal, "\0asm" would
  // become an empty view, which matches every body.
  std::string_view bytes;
  std::string_view type;
};

// Binary formats that name themselves in their first bytes. Text formats
// (HTML, scripts, style sheets) have no reliable signature and go by name.
constexpr std::array<Signature, 12> kSignatures = {{
    {0, std::string_view("\0asm", 4), "application/wasm"},
    {0, "\x89PNG\r\n\x1a\n", "image/png"},
    {0, "\xff\xd8\xff", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},
    {0, std::string_view("\0\0\1\0", 4), "image/x-icon"},
    {0, "wOFF", "font/woff"},
    {0, "wOF2", "font/woff2"},
    {0, "%PDF-", "application/pdf"},
    {8, "WAVE", "audio/wav"},
    {0, "OggS", "audio/ogg"},
}};

// The dot belongs to each entry, so ".js" does not match "app.mjs".
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kExtensions = {{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".wasm", "application/wasm"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain"},
    {".map", "application/json"},
}};

// Changes byte for byte and keeps the length, so a position found in the lowered text is valid in
// the original too.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Position just after the ">" of the first tag named `name` (case-insensitive,
// so "<head" does not match "<header"), or npos.
std::size_t after_tag(std::string_view lower_html, std::string_view name) {
  std::size_t at = 0;
  while ((at = lower_html.find(name, at)) != std::string_view::npos) {
    const std::size_t next = at + name.size();
    // A name at the very end of the text is no match, since nothing shows where it stops.
    if (next < lower_html.size() &&
        (lower_html[next] == '>' || std::isspace(static_cast<unsigned char>(lower_html[next])))) {
      const std::size_t close = lower_html.find('>', next);
      // A tag that is never closed gives npos, like a missing one, and the caller falls back to
      // the next tag.
      return close == std::string_view::npos ? close : close + 1;
    }
    at = next;
  }
  return std::string_view::npos;
}

// Enough for a value between double quotes; the single quotes around policy keywords and hashes
// pass unchanged.
std::string attribute_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// Every page gets the hashes of all packaged scripts, but only its own inline-script hashes.
// html_path must be the exact table path; a page without an entry gets the shared hashes alone.
std::string policy_for(std::string_view html_path) {
  std::vector<std::string> sources;
  for (std::string_view hash : packed::script_hashes()) sources.emplace_back(hash);
  for (const auto& page : packed::page_hashes()) {
    if (page.path != html_path) continue;
    for (std::string_view hash : page.hashes) sources.emplace_back(hash);
  }
  return csp_add_sources(build_csp(maker_hosts_from_settings()), "script-src", sources);
}

}  // namespace

std::optional<std::string> asset_resolve(std::string_view request) {
  // Cut before decoding, so that an encoded "%3F" stays part of the file name instead of starting
  // a query.
  request = request.substr(0, request.find_first_of("?#"));
  if (request.ends_with('/')) request.remove_suffix(1);
  std::string path = kavelt::percent_decode(request);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    // The candidates below add their own leading slash.
    path.erase(0, 1);
  }
  // The first candidate in the table wins. "/radar?x=1" tries "/radar", "/radar.html",
  // "/radar/index.html" and at last "/index.html".
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (find_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> asset_lookup(std::string_view path) {
  const packed::PackedFile* file = find_file(path);
  if (!file) return std::nullopt;
  return decompress(*file);
}

std::string asset_content_type(std::string_view path, std::string_view body) {
  for (const auto& sig : kSignatures) {
    // The size test comes first because substr throws when the offset lies past the end of a short
    // body.
    if (body.size() >= sig.offset + sig.bytes.size() &&
        body.substr(sig.offset, sig.bytes.size()) == sig.bytes) {
      return std::string(sig.type);
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string name = lower(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  for (const auto& [extension, type] : kExtensions) {
    if (name.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string html_with_policy(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escape(policy) + "\">";
  const std::string low = lower(html);
  // A policy in a meta element governs only what follows it, so it goes as early as the markup
  // allows. Without a <head> it follows <html>, then the doctype; putting it before a doctype
  // would switch the page to quirks mode.
  std::size_t at = after_tag(low, "<head");
  if (at == std::string::npos) at = after_tag(low, "<html");
  if (at == std::string::npos) at = after_tag(low, "<!doctype");
  if (at == std::string::npos) at = 0;
  std::string out(html.substr(0, at));
  out += meta;
  out += html.substr(at);
  return out;
}

std::string csp_with_script_hashes() { return policy_for("/index.html"); }

ServedAsset asset_serve(std::string_view request_path) {
  const auto path = asset_resolve(request_path);
  std::optional<std::string> body = path ? asset_lookup(*path) : std::nullopt;
  // Reached when no candidate exists and also when the entry fails to decompress; both give status
  // 500.
  if (!body) {
    return ServedAsset{"text/plain", "asset not found: " + std::string(request_path), false, 500};
  }
  // Braced initialisers are evaluated left to right, so the content type is read from the body
  // before the body is moved away.
  ServedAsset served{asset_content_type(*path, *body), std::move(*body), false};
  // Only the name decides: a policy must never be missing from an HTML page,
  // whatever its bytes look like.
  if (path->ends_with(".html")) {
    served.is_html = true;
    served.body = html_with_policy(served.body, policy_for(*path));
  }
  return served;
}

}  // namespace kavelt::config
