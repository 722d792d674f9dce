// How the updater reaches the network: one streaming GET. The default goes
// through libcurl; tests and other hosts may pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "result.h"

namespace kavelt::update {

struct FetchRequest {
  std::string url;
  // Whole transfer, from the send to the end of the body; unset: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A transfer that moves no byte for this long fails (long downloads have
  // no total limit, but a dead peer must not hold them forever).
  std::chrono::milliseconds stall_timeout{60'000};
  // Refuse every scheme but https, redirects included.
  bool https_only = true;
};

struct FetchHead {
  long status = 0;
  std::optional<uint64_t> content_length;
};

struct FetchHandler {
  // Once, with the final reply's head; false stops the transfer.
  std::function<bool(const FetchHead&)> on_head;
  // Each piece of the body as it arrives; false stops the transfer.
  std::function<bool(std::string_view)> on_chunk;
};

// Answers the final status, or an error text. A handler's refusal or a stop
// request answers an error; the caller knows which from its own state.
using Transport = std::function<Result<long>(const FetchRequest&, const FetchHandler&, std::stop_token)>;

Transport curl_transport();

}  // namespace kavelt::update
