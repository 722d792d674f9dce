/*
 * Builds the page's content-security policy as one line and extends single directives of such a
 * line. The host record feeds only connect-src; the other directives are fixed text. The extending
 * code splits on the same "; " that the builder writes, so both must agree.
 */
#include "csp.h"

#include "kavelt/build_settings.h"

namespace kavelt::config {

MakerHosts maker_hosts_from_settings() {
  return MakerHosts{settings::kWebDomain1, settings::kWebDomain2, settings::kMainHttpOrigin,
                    settings::kMainWsOrigin, settings::kSecondServerOrigin};
}

std::string build_csp(const MakerHosts& h) {
  const std::string www1 = "www." + h.web_domain_1;
  const std::string www2 = "www." + h.web_domain_2;
  // The order is part of the configuration; the page's own connections
  // (feed, cloud agent, update policy, local push relay) must all be here.
  const std::vector<std::string> connect = {
      "'self'",
      "ipc:",
      "http://ipc.localhost",
      "https://" + www1,
      "https://" + h.web_domain_1,
      h.second_server_origin,
      h.main_http_origin,
      "ws://127.0.0.1:*",
      "wss://" + www1,
      "https://" + www2,
      "https://" + h.web_domain_2,
      "wss://" + www2,
      "wss://" + h.web_domain_2,
      h.main_ws_origin,
  };
  std::string connect_src = "connect-src";
  for (const auto& source : connect) connect_src += " " + source;

  return "default-src 'self'; "
         "script-src 'self' 'wasm-unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; "
         "media-src 'self' blob:; " +
         connect_src +
         "; "
         "worker-src 'self' blob:; "
         "font-src 'self' data:";
}

std::string csp_add_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources) {
  std::string added;
  for (const auto& source : sources) added += " " + source;

  std::string out;
  bool found = false;
  std::size_t start = 0;
  // With "a x; b y" and directive "a", start runs 0, 5, 10: the first item gains the sources, and
  // 10 exceeds the size 8.
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view item = policy.substr(start, end - start);
    if (!out.empty()) out += "; ";
    out += item;
    // Without a space, find gives npos and the whole item is the name.
    std::string_view name = item.substr(0, item.find(' '));
    // Browsers honour only the first of duplicate directives, so later ones stay unchanged.
    if (!found && name == directive) {
      out += added;
      found = true;
    }
    start = end + 2;
  }
  // Once added, a fetch directive stops falling back to default-src, so sources must be its
  // complete list.
  if (!found) {
    if (!out.empty()) out += "; ";
    out += std::string(directive) + added;
  }
  return out;
}

}  // namespace kavelt::config
