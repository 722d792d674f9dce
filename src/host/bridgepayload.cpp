#include "bridgepayload.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// How the channel writes one value inside its message.
QByteArray written(const QJsonValue& value) {
  const QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return list.mid(1, list.size() - 2);
}

// The end of the JSON string that opens at `from`, or -1.
qsizetype stringEnd(const QByteArray& text, qsizetype from) {
  if (from >= text.size() || text[from] != '"') return -1;
  for (qsizetype i = from + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return -1;
}

}  // namespace

std::optional<BridgePayload> bridgePayload(const QByteArray& json) {
  if (json.isEmpty() || (json.front() != '{' && json.front() != '[')) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (doc.isNull()) return std::nullopt;
  if (doc.isArray()) {
    if (doc.toJson(QJsonDocument::Compact) != json) return std::nullopt;
    return BridgePayload{false, doc.array()};
  }

  const QJsonObject object = doc.object();
  QHash<QByteArray, QString> keyByText;
  for (auto it = object.constBegin(); it != object.constEnd(); ++it)
    keyByText.insert(written(it.key()), it.key());
  BridgePayload payload{true, {}};
  qsizetype at = 1;
  if (json.size() == 2) return json == "{}" ? std::optional(payload) : std::nullopt;
  for (;;) {
    const qsizetype keyEnd = stringEnd(json, at);
    if (keyEnd < 0) return std::nullopt;
    const auto key = keyByText.constFind(json.mid(at, keyEnd - at));
    if (key == keyByText.cend() || keyEnd >= json.size() || json[keyEnd] != ':') return std::nullopt;
    at = keyEnd + 1;
    const QJsonValue value = object.value(*key);
    const QByteArray valueText = written(value);
    // A repeated key reads back as its last value only, so its first one
    // fails this comparison unless the two are the same.
    if (QByteArrayView(json).sliced(at).startsWith(valueText) == false) return std::nullopt;
    at += valueText.size();
    payload.items.append(*key);
    payload.items.append(value);
    if (at >= json.size()) return std::nullopt;
    if (json[at] == '}') return at == json.size() - 1 ? std::optional(payload) : std::nullopt;
    if (json[at] != ',') return std::nullopt;
    ++at;
  }
}
