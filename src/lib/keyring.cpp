/*
 * Keeps one small secret per account in a credential store that the caller passes in, and holds no
 * state of its own. Load, store and clear take the same path: build and check the target name,
 * call the backend, then turn its numeric code into a result or an error text. Secrets are UTF-8
 * strings on the caller's side and UTF-16LE bytes in the store.
 */
#include "keyring.h"

#include <kavelt/build_settings.h>

#include "text_codec.h"

namespace kavelt {
namespace {

constexpr const char* kComment = "kavelt keyring 1.0";

std::string windows_error_text(uint32_t code) {
  switch (code) {
    case cred::kErrorNoSuchLogonSession:
      return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case cred::kErrorNotFound:
      return "Windows ERROR_NOT_FOUND";
    case cred::kErrorBadUsername:
      return "Windows ERROR_BAD_USERNAME";
    case cred::kErrorInvalidFlags:
      return "Windows ERROR_INVALID_FLAGS";
    case cred::kErrorInvalidParameter:
      return "Windows ERROR_INVALID_PARAMETER";
    default:
      return "Windows error code " + std::to_string(code);
  }
}

std::string too_long(const char* name, std::size_t limit) {
  return std::string("Attribute '") + name + "' is longer than platform limit of " + std::to_string(limit) +
         " chars";
}

// UTF-16LE without a byte-order mark or terminator, as the store keeps it.
cred::SecretBytes encode_blob(const std::string& secret) {
  std::u16string units = utf8_to_utf16(secret);
  cred::SecretBytes blob(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Low byte first, whatever the machine's own order: U+20AC is stored as AC 20.
    blob.data()[2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
    blob.data()[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  // This intermediate copy holds the secret in plain form, so it is overwritten before its memory
  // is released.
  cred::wipe_memory(units.data(), units.size() * sizeof(char16_t));
  return blob;
}

std::optional<std::string> decode_blob(const cred::SecretBytes& blob) {
  // An odd byte count cannot be whole UTF-16 units; the caller reports it like text that fails to
  // convert.
  if (blob.size() % 2) return std::nullopt;
  std::u16string units(blob.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(blob.data()[2 * i] | (blob.data()[2 * i + 1] << 8));
  }
  auto text = utf16_to_utf8(units);
  cred::wipe_memory(units.data(), units.size() * sizeof(char16_t));
  return text;
}

// The platform stores take target names as C strings, so a NUL would cut
// the name to another account's record; control characters are refused
// with it, as the store itself refuses a bad parameter.
bool target_name_usable(const std::string& name) {
  // Reading the bytes as unsigned lets UTF-8 names through, since their bytes from 0x80 up would
  // otherwise compare as negative where char is signed.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string credential_error_text(uint32_t code) {
  if (code == cred::kErrorNoSuchLogonSession) {
    return "Couldn't access platform secure storage: " + windows_error_text(code);
  }
  if (code == cred::kErrorNotFound) return "No matching entry found in secure storage";
  return "Platform secure storage failure: " + windows_error_text(code);
}

Result<std::string> credential_entry_new(const std::string& account) {
  // Counts the account's bytes alone, without the identifier suffix; exactly 513 still passes.
  if (account.size() > kAccountLimitBytes) return fail(too_long("user", kAccountLimitBytes));
  return account + "." + settings::kIdentifier;
}

Result<std::optional<std::string>> keyring_load(cred::CredentialBackend& store, const std::string& account) {
  auto target = credential_entry_new(account);
  if (!target) return fail("keyring entry: " + target.error());
  cred::SecretBytes blob;
  const uint32_t code =
      target_name_usable(target.value()) ? store.read(target.value(), blob) : cred::kErrorInvalidParameter;
  // A missing credential is a success holding an empty optional, which lets callers tell "nothing
  // saved" from a failing store.
  if (code == cred::kErrorNotFound) return std::optional<std::string>();
  if (code != cred::kSuccess) return fail("keyring load: " + credential_error_text(code));
  auto text = decode_blob(blob);
  if (!text) return fail("keyring load: Data is not UTF-8 encoded");
  return std::optional<std::string>(std::move(text));
}

Result<Unit> keyring_store(cred::CredentialBackend& store, const std::string& account,
                           const std::string& secret) {
  auto target = credential_entry_new(account);
  if (!target) return fail("keyring entry: " + target.error());
  cred::SecretBytes blob = encode_blob(secret);
  // The limit applies to the encoded size: 1280 ASCII characters make 2560 bytes and pass, 1281 do
  // not. A character outside the basic plane takes four bytes.
  if (blob.size() > kSecretLimitBytes) {
    return fail("keyring store: " + too_long("password encoded as UTF-16", kSecretLimitBytes));
  }
  // The record points at the local blob, so the pointer is valid only until this function returns.
  const uint32_t code = target_name_usable(target.value())
                            ? store.write({target.value(), account, kComment, &blob})
                            : cred::kErrorInvalidParameter;
  if (code != cred::kSuccess) return fail("keyring store: " + credential_error_text(code));
  return Unit{};
}

Result<Unit> keyring_clear(cred::CredentialBackend& store, const std::string& account) {
  auto target = credential_entry_new(account);
  if (!target) return fail("keyring entry: " + target.error());
  const uint32_t code =
      target_name_usable(target.value()) ? store.remove(target.value()) : cred::kErrorInvalidParameter;
  // Not found counts as done, so clearing the same account twice succeeds both times.
  if (code != cred::kSuccess && code != cred::kErrorNotFound) {
    return fail("keyring clear: " + credential_error_text(code));
  }
  return Unit{};
}

}  // namespace kavelt
