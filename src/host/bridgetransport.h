// The native end of one page's bridge, published to the page over its web
// channel. The caller's label and origin are taken from the host's own
// records, never from the message.
#pragma once

#include <QFuture>
#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include "bridgepayload.h"
#include "command.h"

class CommandRouter;
class QWebEnginePage;

class BridgeTransport : public QObject {
  Q_OBJECT
 public:
  BridgeTransport(QString label, QWebEnginePage* page, CommandRouter* router);

  const QString& label() const { return m_label; }
  // Hands one app event to the page: its payload as a value where that is
  // exact, else the whole event as JSON text.
  void deliverEvent(const QString& event, qint64 id, const QString& windowLabel,
                    const std::optional<BridgePayload>& payload, const QString& eventJson);

 public slots:
  // The page's bridge script connected: a new document, so the listeners of
  // the previous one are gone.
  void documentReady();
  // `args` comes as a value, parsed with the channel's message. The answer
  // travels in the channel's own reply to the call, once the command is
  // done: [ok, isObject, payload], where isObject is null when the payload
  // is text (an error, or an answer that stays text) and otherwise says how
  // to read `payload`, the items of a BridgePayload.
  QFuture<QJsonArray> invoke(const QString& cmd, const QJsonValue& args);

 signals:
  void eventDelivered(const QString& eventJson);
  void eventValueDelivered(const QString& event, qint64 id, const QString& windowLabel, bool isObject,
                           const QJsonArray& items);

 private:
  bool pageIsAppOrigin() const;

  QString m_label;
  QPointer<QWebEnginePage> m_page;
  CommandRouter* m_router;
};
