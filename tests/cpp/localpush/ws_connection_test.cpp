/*
 * Feeds hand-made client frames to a WsServerConnection and checks the messages that come out and
 * the bytes queued in reply. Bytes go through feed into a queue of messages; the tests that look
 * at replies then hand each message back with begin_read and on_delivered, as the relay does, and
 * read output(). Parsing and replying are thus separate steps, and a pong or close answer is
 * checked only after delivery or close(). Each case starts with a new connection, because
 * fragments and the closing state carry over between calls.
 */
#include "ws_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "ws_test_frames.h"

namespace kavelt::localpush {
namespace {

using test::client_frame;
using test::client_frame_header;
using test::close_payload;
using Kind = WsMessage::Kind;

// `ok` is what feed returned; a false value means the connection has to fail, whatever is in
// `messages`.
struct Fed {
  bool ok;
  std::deque<WsMessage> messages;
};

Fed feed_all(WsServerConnection& c, const std::string& bytes) {
  Fed r;
  r.ok = c.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), r.messages);
  return r;
}

std::string text_of(const WsMessage& m) { return std::string(m.data.begin(), m.data.end()); }

// The relay's side: take each message, and write what is queued, as it would.
std::string deliver_all(WsServerConnection& c, std::deque<WsMessage>& messages) {
  for (auto& m : messages) {
    // The order matters: a ping's pong is queued by the begin_read that follows its delivery, so
    // the last message of a batch gets no pong here.
    c.begin_read();
    c.on_delivered(m);
  }
  return c.output();
}

TEST(WsConnection, MaskedBinaryMessageIsUnmasked) {
  WsServerConnection c;
  // 0x82 is the final-frame bit plus opcode 2, binary. The length 6 is given because the payload
  // starts with a zero byte, where a C string would end.
  auto r = feed_all(c, client_frame(0x82, std::string("\x00video", 6)));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].kind, Kind::kBinary);
  EXPECT_EQ(text_of(r.messages[0]), std::string("\x00video", 6));
}

TEST(WsConnection, FragmentsJoinAcrossInterleavedPingAndByteWiseDelivery) {
  WsServerConnection c;
  // 0x02 opens a binary message without the final bit, 0x00 continues it and 0x80 ends it; the
  // ping 0x89 sits in between. The 300-byte part needs the 16-bit length form. Since the wire is
  // fed one byte at a time, headers, lengths and masks are all split between calls. The ping comes
  // out first, as the message is complete only at "d".
  const std::string wire = client_frame(0x02, "ab") + client_frame(0x89, "p1") +
                           client_frame(0x00, std::string(300, 'c')) + client_frame(0x80, "d");
  std::deque<WsMessage> got;
  for (char byte : wire) ASSERT_TRUE(c.feed(reinterpret_cast<const uint8_t*>(&byte), 1, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::kPing);
  EXPECT_EQ(text_of(got[0]), "p1");
  EXPECT_EQ(got[1].kind, Kind::kBinary);
  EXPECT_EQ(text_of(got[1]), "ab" + std::string(300, 'c') + "d");
}

TEST(WsConnection, LongLengthFormsAreAccepted) {
  WsServerConnection c;
  // One payload byte under a 64-bit length: the header takes 1 + 1 + 8 + 4 = 14 bytes. A length
  // that is not in its shortest form must still be read.
  auto r = feed_all(c, client_frame(0x82, "x", true, /*long_form=*/true));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(text_of(r.messages.at(0)), "x");
}

TEST(WsConnection, ProtocolFaultsFailTheRead) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // Each wire breaks one rule. 0xC2 is 0x82 with the first reserved bit set, and 0x09 is a ping
  // without the final bit. "\xed\xa0\x80" would encode a surrogate, which UTF-8 forbids.
  // "\xe4\xb8" is a good start of a three-byte character, so it becomes an error only because the
  // message ends there. The oversized frame is a header alone: it has to fail before any payload
  // arrives.
  const Case cases[] = {
      {"unmasked", client_frame(0x82, "x", false)},
      {"reserved opcode 3", client_frame(0x83, "x")},
      {"reserved opcode 11", client_frame(0x8B, "")},
      {"RSV1", client_frame(0xC2, "x")},
      {"continuation without a message", client_frame(0x80, "x")},
      {"new message inside a fragmented one", client_frame(0x02, "a") + client_frame(0x82, "b")},
      {"fragmented ping", client_frame(0x09, "x")},
      {"ping over 125 bytes", client_frame(0x89, std::string(126, 'p'))},
      {"close with one byte", client_frame(0x88, "x")},
      {"close reason not UTF-8", client_frame(0x88, close_payload(1000, "\xc3"))},
      {"text not UTF-8", client_frame(0x81, "\xed\xa0\x80")},
      {"text ending inside a sequence", client_frame(0x01, "ok") + client_frame(0x80, "\xe4\xb8")},
      {"frame over 16 MiB", client_frame_header(0x82, WsServerConnection::kMaxFramePayload + 1)},
  };
  for (const Case& k : cases) {
    WsServerConnection c;
    EXPECT_FALSE(feed_all(c, k.wire).ok) << k.name;
  }
}

TEST(WsConnection, TextSequenceSplitBetweenFragmentsIsValid) {
  WsServerConnection c;
  // Neither fragment is valid UTF-8 by itself; the three bytes e4 b8 ad make one character. The
  // check must carry its state from frame to frame.
  auto r = feed_all(c, client_frame(0x01, "\xe4") + client_frame(0x80, "\xb8\xad"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(text_of(r.messages.at(0)), "中");
}

TEST(WsConnection, SizeLimitsAcceptExactlyTheMaximum) {
  {
    WsServerConnection c;
    std::deque<WsMessage> got;
    const std::string header = client_frame_header(0x82, WsServerConnection::kMaxFramePayload);
    ASSERT_TRUE(c.feed(reinterpret_cast<const uint8_t*>(header.data()), header.size(), got));
    const std::string payload(WsServerConnection::kMaxFramePayload, 'v');
    ASSERT_TRUE(c.feed(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), WsServerConnection::kMaxFramePayload);
  }
  // Four full frames make exactly 64 MiB; one more byte fails.
  const std::string payload(WsServerConnection::kMaxFramePayload, 'v');
  for (bool one_more : {false, true}) {
    WsServerConnection c;
    std::deque<WsMessage> got;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      // The first frame opens the message and the other three continue it, none with the final
      // bit, so the message is still open after the loop and the closing frame below decides the
      // result.
      const std::string header = client_frame_header(i == 0 ? 0x02 : 0x00, payload.size());
      ok = c.feed(reinterpret_cast<const uint8_t*>(header.data()), header.size(), got) &&
           c.feed(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), got);
    }
    ASSERT_TRUE(ok);
    const std::string last = one_more ? client_frame(0x80, "x") : client_frame(0x80, "");
    // An empty last frame adds nothing and completes the message at the limit; a single byte in it
    // takes the total over and fails.
    EXPECT_EQ(c.feed(reinterpret_cast<const uint8_t*>(last.data()), last.size(), got), !one_more);
    if (!one_more) {
      EXPECT_EQ(got.at(0).data.size(), WsServerConnection::kMaxMessage);
    }
  }
}

TEST(WsConnection, EveryPingGetsItsOwnPongAtTheNextRead) {
  WsServerConnection c;
  // The binary message at the end gives the second ping its next read; without it the pong for
  // "bc" would still be pending. Equal treatment of both pings shows that a later one does not
  // replace an earlier one.
  auto r = feed_all(c, client_frame(0x89, "a") + client_frame(0x89, "bc") + client_frame(0x82, "x"));
  ASSERT_TRUE(r.ok);
  // The literals are split because "\x01a" would be read as one hex escape.
  EXPECT_EQ(deliver_all(c, r.messages), std::string("\x8a\x01"
                                                    "a"
                                                    "\x8a\x02"
                                                    "bc"));
}

TEST(WsConnection, CloseReplies) {
  struct Case {
    const char* name;
    std::string payload;
    std::string reply_payload;
  };
  // A valid code is echoed with its reason, and an empty close gets an empty answer. 1005, 1006
  // and 1015 are reserved and may not be sent in a frame, while 999 and 5000 lie just outside 1000
  // to 4999; these are answered with 1002.
  const Case cases[] = {
      {"no status", "", ""},
      {"1000 with reason", close_payload(1000, "bye"), close_payload(1000, "bye")},
      {"4999", close_payload(4999), close_payload(4999)},
      {"1005", close_payload(1005), close_payload(1002, "Protocol violation")},
      {"1006", close_payload(1006), close_payload(1002, "Protocol violation")},
      {"1015", close_payload(1015), close_payload(1002, "Protocol violation")},
      {"999", close_payload(999), close_payload(1002, "Protocol violation")},
      {"5000", close_payload(5000), close_payload(1002, "Protocol violation")},
  };
  for (const Case& k : cases) {
    WsServerConnection c;
    // The binary frame after the close must be dropped without failing the feed, so just one
    // message comes out.
    auto r = feed_all(c, client_frame(0x88, k.payload) + client_frame(0x82, "ignored after close"));
    ASSERT_TRUE(r.ok) << k.name;
    ASSERT_EQ(r.messages.size(), 1u) << k.name;
    deliver_all(c, r.messages);
    // Delivering the close only moves the state; the answer is compared after close(), which also
    // ends in kClosed.
    EXPECT_EQ(c.state(), WsServerConnection::State::kClosingByPage);
    c.close();
    EXPECT_EQ(c.output(),
              WsServerConnection::encode_frame(0x88, reinterpret_cast<const uint8_t*>(k.reply_payload.data()),
                                               k.reply_payload.size()))
        << k.name;
    EXPECT_EQ(c.state(), WsServerConnection::State::kClosed);
  }
}

TEST(WsConnection, RelayCloseSendsBareCloseThenAPendingPong) {
  WsServerConnection c;
  auto r = feed_all(c, client_frame(0x89, "hi"));
  deliver_all(c, r.messages);
  c.close();
  // 88 00 is a close without payload, and the pong that no later read has queued follows it. The
  // length 6 is needed because of the zero byte inside.
  EXPECT_EQ(c.output(), std::string("\x88\x00\x8a\x02hi", 6));
}

TEST(WsConnection, NothingIsSentAfterTheEndOfStream) {
  WsServerConnection c;
  // After the peer's end of stream even close() leaves the output empty.
  c.on_end_of_stream();
  c.close();
  EXPECT_TRUE(c.output().empty());
}

TEST(WsConnection, ServerFramesUseTheShortestLength) {
  EXPECT_EQ(WsServerConnection::encode_frame(0x8A, nullptr, 0), std::string("\x8a\x00", 2));
  const std::string mid(126, 'm'), big(70000, 'b');
  const auto f126 =
      WsServerConnection::encode_frame(0x8A, reinterpret_cast<const uint8_t*>(mid.data()), mid.size());
  // 126 is the first size that does not fit the 7-bit form: marker 7e, then 00 7e as a 16-bit
  // big-endian number.
  EXPECT_EQ(f126.substr(0, 4), std::string("\x8a\x7e\x00\x7e", 4));
  const auto f64 =
      WsServerConnection::encode_frame(0x8A, reinterpret_cast<const uint8_t*>(big.data()), big.size());
  // 70000 is 0x11170, above 65535, so marker 7f is followed by eight big-endian bytes. The mask
  // bit stays clear, as server frames are not masked.
  EXPECT_EQ(f64.substr(0, 10), std::string("\x8a\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
}

}  // namespace
}  // namespace kavelt::localpush
