// Where the page finds the maker's servers.
#pragma once

#include <string>

namespace kavelt {

// KAVELT_API_BASE as it stands when set and valid UTF-8 (an empty value
// stays empty), else the built-in default; read afresh on every call.
std::string api_base();

struct Endpoints {
  std::string agent_base;
  std::string api_base;
  std::string ws_base;

  // {"agentBase":..,"apiBase":..,"wsBase":..}
  std::string to_json() const;
};

Endpoints get_endpoints();

}  // namespace kavelt
