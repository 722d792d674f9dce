// The chat-completions settings kept in the store under "llm-config".
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace kavelt {

struct LlmConfig {
  std::string base_url;  // "baseUrl"
  std::string model;
  bool enable_search = false;
  std::string platform_key;
  std::string user_key;
};

// One JSON object and nothing after it; unknown keys are skipped, a known key
// twice or null is an error. Errors read "reason at line L column C".
Result<LlmConfig> read_llm_config(std::string_view text);

}  // namespace kavelt
