// The page's small secrets, one generic credential per account under the
// application identifier: "session" and "llm-config".
#pragma once

#include <optional>
#include <string>

#include "credential_store.h"
#include "result.h"

namespace kavelt {

inline constexpr std::size_t kAccountLimitBytes = 513;
inline constexpr std::size_t kSecretLimitBytes = 2560;  // UTF-16, so 1280 code units

// The credential's target name ("session.<identifier>") once the account is
// within its limit.
Result<std::string> credential_entry_new(const std::string& account);

// Nothing when the account has no credential.
Result<std::optional<std::string>> keyring_load(cred::CredentialBackend& store, const std::string& account);
Result<Unit> keyring_store(cred::CredentialBackend& store, const std::string& account,
                           const std::string& secret);
// Succeeds also when there was nothing to delete.
Result<Unit> keyring_clear(cred::CredentialBackend& store, const std::string& account);

// The text after a prefix for a Windows error code.
std::string credential_error_text(uint32_t code);

}  // namespace kavelt
