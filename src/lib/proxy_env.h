// The proxy a request goes through, from the usual environment variables in
// upper or lower case (libcurl alone ignores upper-case HTTP_PROXY).
#pragma once

#include <string>
#include <string_view>

namespace kavelt::http {

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass it, as NO_PROXY lists them
};

ProxyChoice proxy_for_scheme(std::string_view scheme);

}  // namespace kavelt::http
