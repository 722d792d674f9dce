// The platform credential store in the shape the shell's texts are written
// for: generic credentials looked up by target name, blobs as bytes, and
// failures as Windows error codes. Each platform supplies one backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavelt::cred {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidFlags = 1004;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorNoSuchLogonSession = 1312;
inline constexpr uint32_t kErrorInternal = 1359;
inline constexpr uint32_t kErrorBadUsername = 2202;

// Bytes that are overwritten with zeros before their memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  void wipe();
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

void wipe_memory(void* data, std::size_t size);

// The fields of one generic credential that the shell writes.
struct GenericCredential {
  std::string target_name;
  std::string user_name;
  std::string comment;
  const SecretBytes* blob = nullptr;
};

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Each answers kSuccess or a Windows error code (kErrorNotFound when the
  // target has no credential).
  virtual uint32_t read(const std::string& target_name, SecretBytes& blob) = 0;
  // Replaces a credential with the same target name whole.
  virtual uint32_t write(const GenericCredential& credential) = 0;
  virtual uint32_t remove(const std::string& target_name) = 0;
};

// The Secret Service of the desktop session (through libsecret).
std::unique_ptr<CredentialBackend> make_secret_service_backend();

}  // namespace kavelt::cred
