/*
 * Checks the server's side of the WebSocket upgrade by passing request bytes to
 * HandshakeServer::on_receive and comparing the step it returns. kNeedMore asks for more bytes,
 * kAnswer means answer() holds the reply to send, and kFailed refuses the request. A server keeps
 * what it has received between calls, so the tests of split or oversized heads reuse one object,
 * while the tables make a new one for each request. Syntax, the required headers, the origin and
 * the limits on size, fields and receives are all covered.
 */
#include "ws_handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace kavelt::localpush {
namespace {

// The key is the example from RFC 6455, so the accept value expected below can be checked against
// the standard. The tests that cut this request short rely on its being longer than 65 bytes.
const std::string kGood =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Gives the whole request to a new server in a single receive, so neither the receive limit nor
// earlier bytes can affect the result.
HandshakeServer::Step run(const std::string& request, const std::string& origin = "kavelt://app") {
  HandshakeServer server(origin);
  return server.on_receive(request.data(), request.size());
}

// Adds the empty line that ends the head. `headers` must end each of its lines itself, or the last
// one would run into that empty line.
std::string with_headers(const std::string& request_line, const std::string& headers) {
  return request_line + "\r\n" + headers + "\r\n";
}

TEST(WsHandshake, AnswerIsTheExact129ByteSwitch) {
  HandshakeServer server("kavelt://app");
  ASSERT_EQ(server.on_receive(kGood.data(), kGood.size()), HandshakeServer::Step::kAnswer);
  // The whole text is compared, so header order and lower-case names count too. The accept value
  // is the base64 form of a 20-byte SHA-1 digest, which is 28 characters for any key; that is why
  // the answer has a fixed size.
  EXPECT_EQ(server.answer(),
            "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
            "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_EQ(server.answer().size(), 129u);
}

TEST(WsHandshake, RequestTable) {
  // Lacks only the key, so a case built on it differs from a good request in the one point it
  // names.
  const std::string base = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool accepted;
  };
  // Some neighbours mark a boundary. An empty key is accepted but a missing one is not. Of two
  // version headers the first counts: 13 then 8 passes, 8 then 13 fails. In Connection,
  // "keep-alive, Upgrade" is found after a comma and a space but not after a comma and a tab. An
  // extra subprotocol offer does no harm. A client has to wait for the answer, so a frame arriving
  // in the same receive as the head fails the handshake.
  const Case cases[] = {
      {"good", kGood, true},
      {"keep-alive, Upgrade and mixed-case websocket",
       with_headers("GET / HTTP/1.1",
                    "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: x\r\n"),
       true},
      {"empty key", with_headers("GET / HTTP/1.1", base + "Sec-WebSocket-Key:\r\n"), true},
      {"lone LF line ends and leading empty lines",
       "\r\n\nGET / HTTP/1.1\nConnection: upgrade\nUpgrade: websocket\n"
       "Sec-WebSocket-Version: 13\nSec-WebSocket-Key: k\n\n",
       true},
      {"own origin, path, subprotocol offer",
       with_headers("GET /x?y=1 HTTP/1.1", base + "Sec-WebSocket-Key: k\r\nOrigin: kavelt://app\r\n"
                                                  "Sec-WebSocket-Protocol: chat\r\n"),
       true},
      {"version 13 first, 8 second",
       with_headers("GET / HTTP/1.1",
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: k\r\n"),
       true},
      {"missing key", with_headers("GET / HTTP/1.1", base), false},
      {"version 8",
       with_headers("GET / HTTP/1.1",
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
                    "Sec-WebSocket-Key: k\r\n"),
       false},
      {"no version",
       with_headers("GET / HTTP/1.1",
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k\r\n"),
       false},
      {"version 8 first, 13 second",
       with_headers("GET / HTTP/1.1",
                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n"),
       false},
      {"HTTP/1.0", with_headers("GET / HTTP/1.0", base + "Sec-WebSocket-Key: k\r\n"), false},
      {"HTTP/2.0 is a syntax error", with_headers("GET / HTTP/2.0", base + "Sec-WebSocket-Key: k\r\n"),
       false},
      {"POST", with_headers("POST / HTTP/1.1", base + "Sec-WebSocket-Key: k\r\n"), false},
      {"lower-case get", with_headers("get / HTTP/1.1", base + "Sec-WebSocket-Key: k\r\n"), false},
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"upgrade after comma and tab",
       with_headers("GET / HTTP/1.1",
                    "Connection: keep-alive,\tUpgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: k\r\n"),
       false},
      {"two upgrade protocols",
       with_headers("GET / HTTP/1.1",
                    "Connection: Upgrade\r\nUpgrade: websocket, h2c\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: k\r\n"),
       false},
      {"foreign origin",
       with_headers("GET / HTTP/1.1", base + "Sec-WebSocket-Key: k\r\nOrigin: https://evil.example\r\n"),
       false},
      {"null origin", with_headers("GET / HTTP/1.1", base + "Sec-WebSocket-Key: k\r\nOrigin: null\r\n"),
       false},
      {"frame sent with the head", kGood + "\x82\x80" + "abcd", false},
      {"obsolete folding", with_headers("GET / HTTP/1.1", base + "Sec-WebSocket-Key: k\r\n folded\r\n"),
       false},
      {"space before colon", with_headers("GET / HTTP/1.1", base + "Sec-WebSocket-Key : k\r\n"), false},
      {"CR without LF", "GET / HTTP/1.1\rConnection: Upgrade\r\n\r\n", false},
      {"control byte in a value", with_headers("GET / HTTP/1.1", base + "Sec-WebSocket-Key: a\x01z\r\n"),
       false},
      {"target not a URI", with_headers("GET /a\"b HTTP/1.1", base + "Sec-WebSocket-Key: k\r\n"), false},
      {"target not UTF-8", with_headers("GET /\xff HTTP/1.1", base + "Sec-WebSocket-Key: k\r\n"), false},
  };
  for (const Case& c : cases) {
    const auto step = run(c.request);
    EXPECT_EQ(step == HandshakeServer::Step::kAnswer, c.accepted) << c.name;
    // Being refused is not enough: kNeedMore here would leave the connection waiting for bytes
    // that do not come.
    if (!c.accepted) {
      EXPECT_EQ(step, HandshakeServer::Step::kFailed) << c.name;
    }
  }
}

// A syntax error fails as soon as its bytes are in, without waiting for the
// line to end; a line that can still become valid waits for more.
TEST(WsHandshake, UnfinishedLines) {
  // Ends at the start of a header line, so what a case appends is read as an unfinished field.
  const std::string head = "GET / HTTP/1.1\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string partial;
    bool fails;
  };
  // The pairs show where waiting stops. "HTTP/1." may still become 1.1, but "HTTP/2" cannot become
  // valid. "\xe4\xb8" may get its third byte, but \xff occurs nowhere in UTF-8. A space at the
  // start of a header line is already folding, whatever comes after it.
  const Case cases[] = {
      {"method so far", "GE", false},
      {"version so far", "GET /a HTTP/1.", false},
      {"target ending inside a character", "GET /\xe4\xb8", false},
      {"CR waiting for its LF", "GET / HTTP/1.1\r", false},
      {"header value so far", head + "Host: 127.0", false},
      {"method with a non-token byte", "GE(", true},
      {"space before the method", " GET", true},
      {"control byte in the target", "GET /\x01", true},
      {"unsupported version", "GET / HTTP/2", true},
      {"target not UTF-8", "GET /\xff", true},
      {"control byte in a value", head + "Host: a\x01", true},
      {"space in a header name", head + "Bad Name", true},
      {"folded line", head + " folded", true},
  };
  for (const Case& c : cases) {
    HandshakeServer server("");
    EXPECT_EQ(server.on_receive(c.partial.data(), c.partial.size()),
              c.fails ? HandshakeServer::Step::kFailed : HandshakeServer::Step::kNeedMore)
        << c.name;
  }
  std::string full = "GET / HTTP/1.1\r\n";
  // 124 complete fields without the closing empty line are still within the limit. The next byte
  // could only start a field or, as CR or LF, the empty line; "X" starts a field, so it fails at
  // once.
  for (int i = 0; i < 124; ++i) full += "X-" + std::to_string(i) + ": v\r\n";
  HandshakeServer server("");
  EXPECT_EQ(server.on_receive(full.data(), full.size()), HandshakeServer::Step::kNeedMore);
  EXPECT_EQ(server.on_receive("X", 1), HandshakeServer::Step::kFailed) << "a 125th field begins";
}

TEST(WsHandshake, OriginIsIgnoredWhenNoneIsConfigured) {
  const std::string req = with_headers(
      "GET / HTTP/1.1",
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n"
      "Origin: https://evil.example\r\n");
  // The same request gives both results, so only the configured origin decides; an empty one turns
  // the check off.
  EXPECT_EQ(run(req, ""), HandshakeServer::Step::kAnswer);
  EXPECT_EQ(run(req, "kavelt://app"), HandshakeServer::Step::kFailed);
}

TEST(WsHandshake, MoreThan124HeadersFail) {
  // Four fixed fields come before the extra ones: 4 + 120 = 124 is accepted, 4 + 121 = 125 is not.
  auto request_with = [](int extra) {
    std::string headers =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k\r\n";
    for (int i = 0; i < extra; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";
    return with_headers("GET / HTTP/1.1", headers);
  };
  EXPECT_EQ(run(request_with(120)), HandshakeServer::Step::kAnswer);  // 124 fields
  EXPECT_EQ(run(request_with(121)), HandshakeServer::Step::kFailed);
}

TEST(WsHandshake, TrickledHeadFailsAtThe65thReceive) {
  HandshakeServer server("");
  // One byte per receive uses up the 64 allowed calls long before the head is complete.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(server.on_receive(&kGood[i], 1), HandshakeServer::Step::kNeedMore) << i;
  // Byte 65 is the "d" in the "Upgrade:" header name, which is valid there, so it is the number of
  // receives that fails and not the syntax.
  EXPECT_EQ(server.on_receive(&kGood[64], 1), HandshakeServer::Step::kFailed);
}

TEST(WsHandshake, HeadOver64KiBFailsAtTheReceiveThatPassesIt) {
  HandshakeServer server("");
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  ASSERT_EQ(server.on_receive(start.data(), start.size()), HandshakeServer::Step::kNeedMore);
  size_t total = start.size();
  const std::string pad(4096, 'a');
  HandshakeServer::Step step = HandshakeServer::Step::kNeedMore;
  // The start is 23 bytes. Fifteen pads make 23 + 15 * 4096 = 61463, still under 65536; the
  // sixteenth makes 65559 and fails. That is 17 receives, well below the limit of 64, so the size
  // limit is the one being tested.
  while (step == HandshakeServer::Step::kNeedMore) {
    step = server.on_receive(pad.data(), pad.size());
    total += pad.size();
  }
  EXPECT_EQ(step, HandshakeServer::Step::kFailed);
  // `total` includes the receive that failed; taking that one off again must leave a size that was
  // allowed. Together the two checks pin the failure to the receive that crossed the limit.
  EXPECT_GT(total, HandshakeServer::kMaxBytes);
  EXPECT_LE(total - pad.size(), HandshakeServer::kMaxBytes);
}

TEST(WsHandshake, EndOfStreamBeforeTheHeadFails) {
  HandshakeServer server("");
  ASSERT_EQ(server.on_receive(kGood.data(), 10), HandshakeServer::Step::kNeedMore);
  // A receive of zero bytes stands for the end of the stream. After "GET / HTTP" it must fail,
  // since the rest of the head can no longer come.
  EXPECT_EQ(server.on_receive(nullptr, 0), HandshakeServer::Step::kFailed);
}

}  // namespace
}  // namespace kavelt::localpush
