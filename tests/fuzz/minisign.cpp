// minisign keys, signatures and their verification. The input is the key
// setting (base64 of the public-key file), a NUL, then the signature file.
// The signature is checked over a fixed payload: the committed seed signs
// it with the development key, so the accepting path is explored too.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "fuzz_support.h"
#include "update/minisign.h"

using namespace kavelt;
using namespace kavelt::update;

namespace {

constexpr std::string_view kPayload = "kaveltro-cn fuzz payload\n";

std::string write_temp(std::string_view content) {
  char path[] = "/tmp/kavelt-fuzz-minisign-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  close(fd);
  return path;
}

struct Files {
  std::string payload = write_temp(kPayload);
  std::string other = write_temp("kaveltro-cn fuzz payload!\n");
  ~Files() {
    unlink(payload.c_str());
    unlink(other.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Files files;
  auto [setting, sig_text] = fuzz::split_once(fuzz::as_text(data, size), '\0');

  auto key = minisign_key_from_setting(setting);
  if (!key) fuzz::require_text(key.error(), "error texts are text");
  auto line_key = minisign_key_from_line(setting);
  if (!line_key) fuzz::require_text(line_key.error(), "error texts are text");

  auto sig = minisign_signature_parse(sig_text);
  if (!sig) {
    fuzz::require_text(sig.error(), "error texts are text");
    return 0;
  }
  const std::string version = minisign_signed_version(sig.value().trusted_comment);
  fuzz::require(sig.value().trusted_comment.find(version) != std::string::npos &&
                    version.find_first_of(" \t") == std::string::npos,
                "the version is one token of the comment", version);
  if (!key) return 0;

  auto verified = minisign_verify_file(key.value(), sig.value(), files.payload);
  if (!verified) {
    fuzz::require_text(verified.error(), "error texts are text");
    return 0;
  }
  fuzz::require(key.value().key_id == sig.value().key_id, "only the named key verifies");
  fuzz::require(!minisign_verify_file(key.value(), sig.value(), files.other), "another file does not verify");
  MinisignSignature changed = sig.value();
  changed.trusted_comment += ' ';
  fuzz::require(!minisign_verify_file(key.value(), changed, files.payload), "the trusted comment is signed");
  return 0;
}
