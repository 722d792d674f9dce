#include "rest_proxy.h"

#include <nlohmann/json.hpp>

#include "base64_strict.h"
#include "endpoints.h"
#include "multipart.h"
#include "text_codec.h"
#include "url.h"

namespace kavelt {
namespace {

// ASCII letters, plus the few non-ASCII letters whose upper case is ASCII,
// so that no spelling slips past the method check.
std::string upper_case_method(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (method.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 'S';
      ++i;
    } else if (method.substr(i, 3) == "\xEF\xAC\x85" ||
               method.substr(i, 3) == "\xEF\xAC\x86") {  // st ligatures
      out += "ST";
      i += 2;
    } else {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
  }
  return out;
}

}  // namespace

std::string ApiReply::to_json() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["body"] = body;
  j["retryAfter"] = retry_after ? nlohmann::ordered_json(*retry_after) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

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
  request.method = method;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  if (args.token && !args.token->empty())
    request.headers.push_back({"Authorization", "Bearer " + *args.token});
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

Result<ApiReply> upload_avatar(const AvatarArgs& args, const ClientProvider& get_client, std::stop_token stop,
                               const std::function<uint64_t()>& random) {
  auto bytes = base64_decode_strict(args.bytes_base64);
  if (!bytes) return fail(bytes.error());
  const std::string url = join_base(api_base(), "/users/me/avatar");
  auto media_type = normalize_media_type(args.mime);
  if (!media_type) return fail("mime: builder error");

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
