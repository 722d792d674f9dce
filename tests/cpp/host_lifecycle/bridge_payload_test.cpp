#include "host/bridgepayload.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <string>

namespace {

// What the page receives, written back as compact JSON in the order it sees:
// an object from its keys and values in turn.
std::string asPage(const BridgePayload& p) {
  if (!p.isObject) return QJsonDocument(p.items).toJson(QJsonDocument::Compact).toStdString();
  std::string out = "{";
  for (qsizetype i = 0; i < p.items.size(); i += 2) {
    if (i > 0) out += ',';
    const QByteArray key = QJsonDocument(QJsonArray{p.items[i]}).toJson(QJsonDocument::Compact);
    const QByteArray value = QJsonDocument(QJsonArray{p.items[i + 1]}).toJson(QJsonDocument::Compact);
    out += key.mid(1, key.size() - 2).toStdString() + ':' + value.mid(1, value.size() - 2).toStdString();
  }
  return out + '}';
}

}  // namespace

TEST(BridgePayload, CarriesAsValuesOnlyWhatReadsBackUnchanged) {
  // A payload either travels as a value that writes back to the same bytes,
  // or stays text: nothing the page would read from the text may change.
  const struct {
    std::string json;
    bool value;
  } cases[] = {
      {R"({"status":200,"body":"{\"code\":0,\"data\":[1,2]}","retryAfter":null})", true},  // key order kept
      {R"([{"a":1,"b":[true,false,null]},"主队😀",1.5,0.1,1e+21,-7])", true},
      {R"({"__proto__":{"x":1},"k":{"__QObject*__":true,"id":"kaveltIpc"}})", true},
      {R"(["\u0000\"\\\ud800"])", true},  // a lone surrogate written as Qt writes it
      {R"([9007199254740993,-9223372036854775808])", true},
      {R"({})", true},
      {R"([])", true},
      {R"({"b":1,"a":{"d":1,"c":2}})", false},  // a nested object the channel would sort
      {R"([-0.0])", false},                     // the sign of zero
      {R"([-0])", false},
      {R"([1.0])", false},
      {R"([1E21])", false},
      {R"([1e400])", false},
      {R"({"a":1,"a":2})", false},  // a repeated key
      {R"({"a": 1})", false},       // not compact
      {R"(["\u00e9"])", false},     // an escape the channel would write as the letter
      {std::string(1100, '[') + std::string(1100, ']'), false},  // deeper than the channel's parser goes
      {"42", false},
      {"\"text\"", false},
      {"null", false},
      {"", false},
      {"{\"a\":1}x", false},
      {"[\"\xff\"]", false},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    const auto payload = bridgePayload(QByteArray::fromStdString(c.json));
    EXPECT_EQ(payload.has_value(), c.value) << c.json;
    if (payload) {
      EXPECT_EQ(asPage(*payload), c.json);
    }
  }
}

TEST(BridgePayload, AnObjectKeepsItsKeysInTheTextsOrder) {
  const auto payload = bridgePayload(R"({"status":404,"body":"","retryAfter":3})");
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->isObject);
  EXPECT_EQ(payload->items, (QJsonArray{"status", 404, "body", "", "retryAfter", 3}));
}
