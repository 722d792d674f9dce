/*
 * Looks up the scheme's own proxy variable first and all_proxy second, trying the lower-case
 * spelling of each before the upper-case one.
 */
#include "proxy_env.h"

#include <cstdlib>

namespace kavelt::http {
namespace {

std::string env_either(const std::string& lower_name) {
  std::string upper_name;
  for (char c : lower_name) upper_name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (const auto& name : {lower_name, upper_name}) {
    // An empty variable counts as unset, so the next spelling is still tried.
    if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  }
  return {};
}

}  // namespace

ProxyChoice proxy_for_scheme(std::string_view scheme) {
  ProxyChoice choice;
  choice.proxy = env_either(std::string(scheme) + "_proxy");
  if (choice.proxy.empty()) choice.proxy = env_either("all_proxy");
  choice.no_proxy = env_either("no_proxy");
  return choice;
}

}  // namespace kavelt::http
