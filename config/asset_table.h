// The packaged page files, generated at build time by the asset packer
// (config/packer) from the page build and the vision kit.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kavelt::config::packed {

struct PackedFile {
  std::string_view path;  // begins with "/"
  std::string_view brotli;
  std::size_t plain_size;
};

struct PageHashes {
  std::string_view path;                     // an HTML file of the table
  std::span<const std::string_view> hashes;  // of its inline scripts
};

std::span<const PackedFile> files();  // sorted by path
// "'sha256-…'" of every packaged script, after CR LF became LF.
std::span<const std::string_view> script_hashes();
std::span<const PageHashes> page_hashes();

}  // namespace kavelt::config::packed
