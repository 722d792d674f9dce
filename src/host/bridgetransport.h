// The native end of one page's bridge, published to the page over its web
// channel. The caller's label and origin are taken from the host's own
// records, never from the message.
#pragma once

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
  // `args` comes as a value, parsed with the channel's message.
  void invoke(int callId, const QString& cmd, const QJsonValue& args);

 signals:
  // An error, or an answer whose payload stays text.
  void answered(int callId, bool ok, const QString& payload);
  // A successful answer as a value (see BridgePayload).
  void answeredValue(int callId, bool isObject, const QJsonArray& items);
  void eventDelivered(const QString& eventJson);
  void eventValueDelivered(const QString& event, qint64 id, const QString& windowLabel, bool isObject,
                           const QJsonArray& items);

 private:
  bool pageIsAppOrigin() const;
  // The only way an answer reaches the page: queued onto the UI thread, from
  // whichever thread the command finished on.
  static void postAnswer(QPointer<BridgeTransport> transport, int callId, kavelt::CommandAnswer answer);

  QString m_label;
  QPointer<QWebEnginePage> m_page;
  CommandRouter* m_router;
};
