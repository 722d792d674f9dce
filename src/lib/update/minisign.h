// minisign public keys and signatures, verified with libsodium.
//
// A signature file has four lines: an untrusted comment, the signature
// line (algorithm "Ed" = Ed25519 over the file itself, "ED" = Ed25519 over
// the file's BLAKE2b-512 digest; 8-byte key id; 64-byte signature), the
// trusted comment, and the global signature over signature || trusted
// comment, which is what makes the trusted comment trustworthy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace kavelt::update {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// The updater setting: base64 of the whole two-line public-key file.
Result<MinisignKey> minisign_key_from_setting(std::string_view base64_pub_file);
// The key line itself (the second line of the file).
Result<MinisignKey> minisign_key_from_line(std::string_view key_line);

// The text of a .minisig file.
Result<MinisignSignature> minisign_signature_parse(std::string_view text);

// Checks key id, the signature over the file at `path`, and the global
// signature over the trusted comment. Failures carry the updater's texts.
Result<Unit> minisign_verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                  const std::string& path);

// The value of the "version:" token of a trusted comment, or "" when there
// is none. Tokens are separated by spaces or tabs, e.g.
// "timestamp:1700000000 file:kaveltro-cn version:0.7.0".
std::string minisign_signed_version(std::string_view trusted_comment);

}  // namespace kavelt::update
