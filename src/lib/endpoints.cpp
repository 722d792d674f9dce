/*
 * Gathers the server base URLs and serialises them as JSON; the WebSocket base is derived from the
 * API base, so an override containing "://" moves both.
 */
#include "endpoints.h"

#include <kavelt/build_settings.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "text_codec.h"

namespace kavelt {

std::string api_base() {
  const char* value = std::getenv("KAVELT_API_BASE");
  if (value && utf8_valid(value)) return value;
  return settings::kApiBaseDefault;
}

std::string Endpoints::to_json() const {
  nlohmann::ordered_json j;
  j["agentBase"] = agent_base;
  j["apiBase"] = api_base;
  j["wsBase"] = ws_base;
  return j.dump();
}

Endpoints get_endpoints() {
  Endpoints e;
  e.agent_base = settings::kAgentBase;
  e.api_base = api_base();
  const auto sep = e.api_base.find("://");
  if (sep == std::string::npos) {
    e.ws_base = settings::kFallbackFeedBase;
  } else {
    const std::string scheme = e.api_base.substr(0, sep);
    const std::string after = e.api_base.substr(sep + 3);
    const std::string host = after.substr(0, after.find('/'));
    e.ws_base = (scheme == "https" ? "wss://" : "ws://") + host + "/ws";
  }
  return e;
}

}  // namespace kavelt
