// SHA-256 of files and buffers, and the comparison with a configured digest.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavelt::localpush {

// Incremental SHA-256 (OpenSSL EVP underneath).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // 64 lower-case digits; ends the computation

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of a whole file, or nullopt when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

// A setting that is not exactly 64 hexadecimal digits matches nothing.
bool sha256_matches(std::string_view computed_hex, std::string_view expected);

}  // namespace kavelt::localpush
