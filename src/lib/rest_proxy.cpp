/*
 * Turns the page's API calls into HTTP requests and their answers into ApiReply values. Both entry
 * points build an http::Request against the API base, take a client from the provider, send, and
 * map a transport failure to an error text that names the stage it happened in. An HTTP error
 * status is not a failure here: it comes back in the reply like a success. Body bytes pass through
 * utf8_lossy, so the reply holds valid UTF-8 whatever the server sent.
 */
#include "rest_proxy.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base64_strict.h"
#include "endpoints.h"
#include "multipart.h"
#include "text_codec.h"
#include "url.h"

namespace kavelt {
namespace {

// Characters whose upper case is more than one character; every other one
// takes the simple mapping of the Unicode character database.
constexpr std::pair<char32_t, std::u32string_view> kSpecialUpper[] = {
    {U'\u00DF', U"SS"},      {U'\u0149', U"\u02BCN"}, {U'\u01F0', U"J\u030C"}, {U'\uFB00', U"FF"},
    {U'\uFB01', U"FI"},      {U'\uFB02', U"FL"},      {U'\uFB03', U"FFI"},     {U'\uFB04', U"FFL"},
    {U'\uFB05', U"ST"},      {U'\uFB06', U"ST"},      {U'\u1E96', U"H\u0331"}, {U'\u1E97', U"T\u0308"},
    {U'\u1E98', U"W\u030A"}, {U'\u1E99', U"Y\u030A"}, {U'\u1E9A', U"A\u02BE"},
};

// Splits the code point into groups of six bits from the low end; the lead byte takes what is
// left. U+02BC gives 0xCA 0xBC: 0x2BC >> 6 is 0x0A, and the low six bits are 0x3C.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Full upper-casing, so that no spelling of a method slips past the check
// and the refusal shows the method as it was checked. The method came
// through JSON, so it is valid UTF-8.
std::string upper_case_method(std::string_view method) {
  // Built once and kept for the life of the process. Naming the locale explicitly keeps the result
  // independent of the process locale; if it cannot be created, characters outside a-z and the
  // table stay as they are.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  const std::u16string units = utf8_to_utf16(method);
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      // Joins a surrogate pair and steps over its second half: D801 DC28 becomes 0x10000 + (1 <<
      // 10) + 0x28 = U+10428. The low half is not checked, which relies on the valid input
      // promised above.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    auto special = std::find_if(std::begin(kSpecialUpper), std::end(kSpecialUpper),
                                [c](const auto& entry) { return entry.first == c; });
    // The table goes first because towupper_l can return only one character, while an entry such
    // as U+00DF must grow to "SS".
    if (special != std::end(kSpecialUpper)) {
      for (char32_t u : special->second) append_utf8(out, u);
    } else if (c >= U'a' && c <= U'z') {
      out += static_cast<char>(c - 32);
    } else {
      append_utf8(out, unicode ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode)) : c);
    }
  }
  return out;
}

}  // namespace

// The replace handler makes dump() substitute invalid UTF-8 instead of throwing, which matters for
// a body that did not come through utf8_lossy. An absent retry_after is written as null, so the
// key is present in every reply.
std::string ApiReply::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["body"] = body;
  j["retryAfter"] = retry_after ? nlohmann::ordered_json(*retry_after) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Surrounding blanks and a single leading plus are accepted, so " +120 " gives 120, while "-5",
// "1.5" and an empty value give nothing.
std::optional<uint64_t> parse_retry_after(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + digit cannot wrap. With n = 1844674407370955161 a
    // digit of 5 still fits, giving UINT64_MAX, and a digit of 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The client is fetched before the method is checked, so when both are bad the caller sees the
// client error. Nothing is sent for a method outside the four allowed ones.
Result<ApiReply> api_request(const ApiRequestArgs& args, const ClientProvider& get_client,
                             std::stop_token stop) {
  const std::string url = join_base(api_base(), args.path);
  auto client = get_client();
  if (!client) return fail("request: " + client.error());
  const std::string method = upper_case_method(args.method);
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") {
    return fail("unsupported method: " + method);
  }

  http::Request request;
  // The upper-cased form is what goes out, so "get" is sent as "GET".
  request.method = method;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  // An empty token counts as no token; otherwise a bare "Bearer " would be sent.
  if (args.token && !args.token->empty())
    request.headers.push_back({"Authorization", "Bearer " + *args.token});
  // Presence decides, not length: an empty body string still brings the Content-Type header.
  if (args.body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *args.body;
  }

  auto reply = client.value()->send(request, std::move(stop));
  if (!reply) {
    const auto& f = reply.failure();
    return fail((f.stage == http::Stage::kBody ? "read body: " : "request: ") + f.text);
  }
  ApiReply out;
  out.status = reply.value().status;
  if (auto ra = http::find_header(reply.value().headers, "Retry-After"))
    out.retry_after = parse_retry_after(*ra);
  out.body = utf8_lossy(reply.value().body);
  return out;
}

// Checks the base64 data and the media type before asking for a client, so bad input costs no
// connection. It does not read Retry-After, so retry_after stays empty in its replies.
Result<ApiReply> upload_avatar(const AvatarArgs& args, const ClientProvider& get_client, std::stop_token stop,
                               const std::function<uint64_t()>& random) {
  auto bytes = base64_decode_strict(args.bytes_base64);
  if (!bytes) return fail(bytes.error());
  const std::string url = join_base(api_base(), "/users/me/avatar");
  auto media_type = normalize_media_type(args.mime);
  if (!media_type) return fail("mime: builder error");

  // The same boundary must appear in the header and in the body, or the server cannot split the
  // parts. An empty random function falls back to random_u64; passing one makes the boundary
  // predictable for a caller that needs that.
  const std::string boundary = make_boundary(random ? random : &random_u64);
  auto client = get_client();
  if (!client) return fail("upload request: " + client.error());

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  request.headers.push_back({"Authorization", "Bearer " + args.token});
  request.body = multipart_body(boundary, args.filename, *media_type, bytes.value());

  auto reply = client.value()->send(request, std::move(stop));
  if (!reply) {
    const auto& f = reply.failure();
    return fail((f.stage == http::Stage::kBody ? "read body: " : "upload request: ") + f.text);
  }
  ApiReply out;
  out.status = reply.value().status;
  out.body = utf8_lossy(reply.value().body);
  return out;
}

}  // namespace kavelt
