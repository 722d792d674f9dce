/*
 * Declares the lookup from a request path to a body and its content type.
 */
#pragma once
#include <string>
#include <string_view>
namespace kavelt::config {
struct ServedAsset {
  std::string content_type;
  std::string body;
  bool is_html;
};
ServedAsset asset_serve(std::string_view request_path);
}  // namespace kavelt::config
