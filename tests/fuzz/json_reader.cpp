// The strict JSON reader over any bytes: it accepts only text, says where it
// stopped, and reads back exactly what it accepted.
#include <cstdint>

#include "fuzz_support.h"
#include "json_reader.h"

using namespace kavelt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  JsonReader reader(text);
  auto doc = reader.read_document();
  if (!doc) {
    fuzz::require_text(doc.error(), "error texts are text");
    fuzz::require(doc.error().find(" at line ") != std::string::npos, "errors say where", doc.error());
    return 0;
  }
  fuzz::require_text(text, "only text is accepted");
  fuzz::require_text(describe_json_value(doc.value()), "descriptions are text");
  const std::string written = doc.value().dump();
  JsonReader again(written);
  auto reread = again.read_document();
  fuzz::require(reread.ok(), "what was read can be written and read again", written);
  fuzz::require(reread.value() == doc.value(), "the round trip keeps the value", written);
  return 0;
}
