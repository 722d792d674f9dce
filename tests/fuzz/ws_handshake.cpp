// The relay's opening handshake over any bytes, received in pieces whose
// sizes come from the input's first byte. An answer only ever follows a
// well-formed upgrade request, and it is the one fixed answer for its key.
#include <cstdint>

#include "fuzz_support.h"
#include "ws_handshake.h"

using namespace kavelt;
using namespace kavelt::localpush;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % HandshakeServer::kChunk;
  const auto bytes = fuzz::as_text(data + 1, size - 1);

  HttpRequestHead head;
  const auto parsed = parse_request_head(bytes, head);
  if (parsed == HeadParse::kComplete) {
    fuzz::require(head.head_size <= bytes.size(), "the head lies inside the buffer");
    for (const auto& [name, value] : head.headers) {
      fuzz::require(!name.empty() && fuzz::header_safe(name) && fuzz::header_safe(value),
                    "header fields hold no line break", name + ": " + value);
    }
  }

  HandshakeServer server("");
  HandshakeServer::Step step = HandshakeServer::Step::kNeedMore;
  size_t at = 0;
  while (step == HandshakeServer::Step::kNeedMore && at < bytes.size()) {
    const size_t n = std::min(piece, bytes.size() - at);
    step = server.on_receive(bytes.data() + at, n);
    at += n;
  }
  if (step == HandshakeServer::Step::kNeedMore) step = server.on_receive(nullptr, 0);
  if (step != HandshakeServer::Step::kAnswer) return 0;

  HttpRequestHead accepted;
  fuzz::require(parse_request_head(bytes.substr(0, at), accepted) == HeadParse::kComplete,
                "an answer follows a complete head", bytes);
  fuzz::require(handshake_request_acceptable(accepted, at - accepted.head_size, ""),
                "an answer follows an acceptable request", bytes);
  const std::string* key = accepted.header("Sec-WebSocket-Key");
  fuzz::require(key != nullptr && server.answer() == handshake_answer(*key), "the answer is the fixed one",
                server.answer());
  return 0;
}
