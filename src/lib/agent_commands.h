// Calls to the maker's cloud agent and to an OpenAI-compatible
// chat-completions service named by the stored "llm-config".
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "core_services.h"
#include "result.h"

namespace kavelt {

inline constexpr std::chrono::seconds kAgentTimeout{200};
inline constexpr std::chrono::seconds kLlmTimeout{180};

struct AgentArgs {
  std::string url;
  std::string body;
};

struct LlmArgs {
  std::string system;
  std::string prompt;
  bool use_platform_key = false;
};

// The reply body, whatever it holds, when the status is below 400.
Result<std::string> agent_generate(const AgentArgs& args, const CoreServices& services,
                                   std::stop_token stop = {},
                                   std::chrono::milliseconds timeout = kAgentTimeout);

// choices[0].message.content of the reply.
Result<std::string> llm_generate(const LlmArgs& args, const CoreServices& services, std::stop_token stop = {},
                                 std::chrono::milliseconds timeout = kLlmTimeout);

}  // namespace kavelt
