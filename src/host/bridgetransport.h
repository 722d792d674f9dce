// The native end of one page's bridge, published to the page over its web
// channel. The caller's label and origin are taken from the host's own
// records, never from the message.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "command.h"

class CommandRouter;
class QWebEnginePage;

class BridgeTransport : public QObject {
  Q_OBJECT
 public:
  BridgeTransport(QString label, QWebEnginePage* page, CommandRouter* router);

  const QString& label() const { return m_label; }
  // Hands one app event (its JSON text) to the page.
  void deliverEvent(const QString& eventJson);

 public slots:
  // The page's bridge script connected: a new document, so the listeners of
  // the previous one are gone.
  void documentReady();
  void invoke(int callId, const QString& cmd, const QString& argsJson);

 signals:
  void answered(int callId, bool ok, const QString& payload);
  void eventDelivered(const QString& eventJson);

 private:
  bool pageIsAppOrigin() const;
  // The only way an answer reaches the page: queued onto the UI thread, from
  // whichever thread the command finished on.
  static void postAnswer(QPointer<BridgeTransport> transport, int callId, kavelt::CommandAnswer answer);

  QString m_label;
  QPointer<QWebEnginePage> m_page;
  CommandRouter* m_router;
};
