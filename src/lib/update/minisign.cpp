/*
 * Parses minisign keys and signatures and verifies a file against them with libsodium. A key comes
 * from a bare key line or from a setting that wraps a whole public key file in base64.
 * Verification needs a parsed key and signature and makes two Ed25519 checks: one over the file or
 * its hash, one over the signature joined with the trusted comment. Only after both succeed is the
 * comment, and a version read from it, backed by the key.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "update/update_texts.h"

namespace kavelt::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 1 when it has already run, so only a negative result is a failure.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Accepts both LF and CRLF endings. A final newline adds no empty last line, but empty lines in
// between are kept, so positions stay meaningful. The views point into text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  text = trim(text);
  // An upper bound on the decoded size: a 56-character key line gets 45 bytes, of which 42 are
  // used.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // With no ignore list and no end pointer, a stray character or missing padding makes the whole
  // decode fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Owns one descriptor of the file being verified.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Passes the file on in pieces of up to 64 KiB. A read error can come after some pieces were
// delivered, so the caller must drop what it gathered when this returns false.
template <class Chunk>
bool read_all(const std::string& path, Chunk&& chunk) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  std::vector<unsigned char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    chunk(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

Result<MinisignKey> minisign_key_from_line(std::string_view key_line) {
  if (!sodium_ready()) return fail(texts::bad_public_key("libsodium is unavailable"));
  auto raw = base64_decode(key_line);
  // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and a 32-byte public key, which
  // gives the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(texts::bad_public_key("not a minisign Ed25519 public key"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignKey> minisign_key_from_setting(std::string_view base64_pub_file) {
  auto file = base64_decode(base64_pub_file);
  if (!file) return fail(texts::bad_public_key("the setting is not base64"));
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  for (auto line : lines_of(text)) {
    line = trim(line);
    // The first line that is neither empty nor the comment decides; a bad key there is an error,
    // and later lines are not tried.
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    return minisign_key_from_line(line);
  }
  return fail(texts::bad_public_key("no key line"));
}

// Expects four lines in fixed order: untrusted comment, signature, trusted comment, global
// signature. Further lines are ignored.
Result<MinisignSignature> minisign_signature_parse(std::string_view text) {
  if (!sodium_ready()) return fail(texts::bad_signature("libsodium is unavailable"));
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(texts::bad_signature("not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  // Again mark, key id and payload: 2 + 8 + 64 bytes.
  if (!sig || sig->size() != 74) return fail(texts::bad_signature("bad signature line"));
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return fail(texts::bad_signature("unknown signature algorithm"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Not trimmed, since the global signature covers these exact bytes and losing a trailing blank
  // would make it fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(texts::bad_signature("bad global signature"));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<Unit> minisign_verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                  const std::string& path) {
  if (!sodium_ready()) return fail(std::string(texts::kVerificationFailed));
  // The ids are not proof of anything; comparing them gives a clearer error than a failed
  // signature check.
  if (key.key_id != sig.key_id) return fail(std::string(texts::kWrongKey));

  std::vector<unsigned char> message;
  bool read_ok;
  // For a prehashed signature the signed message is the 64-byte BLAKE2b hash, so memory use does
  // not grow with the file. The other form signs the content itself, which has to be loaded whole.
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    read_ok =
        read_all(path, [&](const unsigned char* p, size_t n) { crypto_generichash_update(&state, p, n); });
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  } else {
    read_ok =
        read_all(path, [&](const unsigned char* p, size_t n) { message.insert(message.end(), p, p + n); });
  }
  if (!read_ok) return fail(std::string(texts::kVerificationFailed));
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                  key.public_key.data()) != 0)
    return fail(std::string(texts::kVerificationFailed));

  // This second check ties the trusted comment to this very signature, so a comment taken from
  // another signed file is rejected.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    return fail(std::string(texts::kVerificationFailed));
  return Unit{};
}

// "file:a.tar version:1.2.3" gives "1.2.3". The first match wins, and a missing token gives an
// empty string, as does an empty version. Call it after minisign_verify_file has succeeded,
// because nothing here checks the comment.
std::string minisign_signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kToken = "version:";
  size_t pos = 0;
  while (pos < trusted_comment.size()) {
    size_t end = trusted_comment.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view token = trusted_comment.substr(pos, end - pos);
    if (token.starts_with(kToken)) return std::string(token.substr(kToken.size()));
    pos = end + 1;
  }
  return {};
}

}  // namespace kavelt::update
