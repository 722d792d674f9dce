// A JSON payload on its way to a page, handed over as a value the web channel
// writes into its own message, so that the page parses it once, with the
// message. Only a payload that this form carries exactly is converted: the
// page must build the very objects it would have built from the text.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <optional>

struct BridgePayload {
  // An object travels as its keys and values in turn, in the text's order:
  // the channel's own objects keep their keys sorted.
  bool isObject = false;
  QJsonArray items;
};

// The payload as a value, or nothing when the text is not a compact object or
// array that reads back to the same bytes (a scalar, -0, a key order or number
// form the channel would rewrite, nesting beyond its parser): such a payload
// stays text.
std::optional<BridgePayload> bridgePayload(const QByteArray& json);
