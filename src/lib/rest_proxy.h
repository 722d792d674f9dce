// The page's road to the REST API: api_request and upload_avatar.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core_services.h"
#include "result.h"

namespace kavelt {

struct ApiReply {
  uint16_t status = 0;
  std::string body;
  std::optional<uint64_t> retry_after;

  // {"status":..,"body":..,"retryAfter":..} in that order, compact.
  std::string to_json() const;
};

struct ApiRequestArgs {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::optional<std::string> token;
};

struct AvatarArgs {
  std::string bytes_base64;
  std::string filename;
  std::string mime;
  std::string token;
};

Result<ApiReply> api_request(const ApiRequestArgs& args, const ClientProvider& client,
                             std::stop_token stop = {});

Result<ApiReply> upload_avatar(const AvatarArgs& args, const ClientProvider& client,
                               std::stop_token stop = {}, const std::function<uint64_t()>& random = {});

// Seconds of a Retry-After value, or nothing for an HTTP-date or anything
// that is not a plain unsigned number.
std::optional<uint64_t> parse_retry_after(std::string_view value);

}  // namespace kavelt
