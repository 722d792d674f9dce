// Serving the packaged page files to the windows over the app scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavelt::config {

struct ServedAsset {
  std::string content_type;
  std::string body;  // decompressed; an HTML file carries the policy as its first <head> element
  bool is_html;
  int status = 200;
};

// The request's path (query and fragment allowed, they play no part). Never
// fails: a path that names no file serves "/index.html".
ServedAsset asset_serve(std::string_view request_path);

// The table path a request resolves to, or nullopt when not even
// "/index.html" exists.
std::optional<std::string> asset_resolve(std::string_view request_path);

// The plain bytes of one packaged file, by its exact table path.
std::optional<std::string> asset_lookup(std::string_view path);

// Content type from the bytes where they carry a known signature, else from
// the file name's extension.
std::string asset_content_type(std::string_view path, std::string_view body);

// The policy as served with "/index.html": the configured policy with the
// script hashes (and the page's inline-script hashes) added to "script-src".
std::string csp_with_script_hashes();

// The HTML text with the policy as a meta element, the first child of <head>.
std::string html_with_policy(std::string_view html, std::string_view policy);

}  // namespace kavelt::config
