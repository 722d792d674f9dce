// The updater's public key setting: the base64 text of a two-line minisign
// public-key file, for this build and for both profiles' key files.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "kavelt/build_settings.h"
#include "test_files.h"

namespace kavelt::config {
namespace {

std::string base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(n - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

std::string base64_encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// The problem with a setting of the form the updater reads, or "".
std::string key_setting_problem(const std::string& setting) {
  if (setting.size() != 152) return "length " + std::to_string(setting.size());
  const std::string file = base64_decode(setting);
  const std::size_t newline = file.find('\n');
  if (!file.starts_with("untrusted comment: ") || newline == std::string::npos) return "no comment line";
  std::string key_line = file.substr(newline + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  const std::string key = base64_decode(key_line);
  // "Ed", an eight-byte key id and the 32-byte Ed25519 public key.
  if (key.size() != 42 || !key.starts_with("Ed")) return "not a minisign public key";
  return "";
}

TEST(UpdateKey, BuildAndProfileKeysAreTwoLineMinisignFiles) {
  EXPECT_EQ(key_setting_problem(settings::kUpdatePubkeyBase64), "");
  for (const char* profile : {"local", "secure"}) {
    const auto path =
        std::filesystem::path(KAVELT_TEST_CONFIG_DIR) / ("update-key-" + std::string(profile) + ".pub");
    EXPECT_EQ(key_setting_problem(base64_encode(testing::read_file(path))), "") << profile;
  }
}

}  // namespace
}  // namespace kavelt::config
