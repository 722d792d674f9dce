// The maker's hosts as the content-security policy and the URL opener's
// scope name them; both are derived from this one record.
#pragma once

#include <string>

namespace kavelt::config {

struct MakerHosts {
  std::string web_domain_1;          // without "www."
  std::string web_domain_2;          // without "www."
  std::string main_http_origin;      // scheme://host[:port] of the main server
  std::string main_ws_origin;        // the same server for the page's WebSocket feed
  std::string second_server_origin;  // scheme://host:8090
};

// The hosts of this build (config/hosts.cmake).
MakerHosts maker_hosts_from_settings();

}  // namespace kavelt::config
