/*
 * Computes SHA-256 through OpenSSL's EVP calls, from bytes fed in pieces or from a whole file read
 * in blocks, and compares the hexadecimal text with a configured digest.
 */
#include "sha256_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include "unique_fd.h"

namespace kavelt::localpush {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Sha256 sha;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    // A read error discards the partial digest; an empty file is no error and gives the digest of
    // zero bytes.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return sha.hex_digest();
}

bool sha256_matches(std::string_view computed_hex, std::string_view expected) {
  if (expected.size() != 64 || computed_hex.size() != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    char e = expected[i];
    // Only the configured side is folded to lower case, since hex_digest already writes it that
    // way.
    if (e >= 'A' && e <= 'F') e = static_cast<char>(e - 'A' + 'a');
    if (!((e >= '0' && e <= '9') || (e >= 'a' && e <= 'f'))) return false;
    if (e != computed_hex[i]) return false;
  }
  return true;
}

}  // namespace kavelt::localpush
