/*
 * Zeroes secret bytes with explicit_bzero, which is not optimised away as a plain memset before a
 * release may be.
 */
#include "credential_store.h"

#include <string.h>

namespace kavelt::cred {

void wipe_memory(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

void SecretBytes::wipe() { wipe_memory(bytes_.data(), bytes_.size()); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Wiped first, because the vector's move assignment would release the old bytes as they are.
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

}  // namespace kavelt::cred
