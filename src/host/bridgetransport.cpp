#include "bridgetransport.h"

#include <QCoreApplication>
#include <QWebEnginePage>

#include "appscheme.h"
#include "commandrouter.h"

BridgeTransport::BridgeTransport(QString label, QWebEnginePage* page, CommandRouter* router)
    : QObject(page), m_label(std::move(label)), m_page(page), m_router(router) {}

bool BridgeTransport::pageIsAppOrigin() const { return m_page && AppScheme::isAppOrigin(m_page->url()); }

void BridgeTransport::documentReady() {
  if (pageIsAppOrigin()) m_router->forgetListeners(m_label);
}

void BridgeTransport::invoke(int callId, const QString& cmd, const QString& argsJson) {
  // A page of any other origin has no bridge: its calls are not answered.
  if (!pageIsAppOrigin()) return;
  QPointer<BridgeTransport> self(this);
  m_router->route(
      CommandRouter::Call{m_label, true, cmd.toStdString(), argsJson.toStdString()},
      [self, callId](kavelt::CommandAnswer answer) { postAnswer(self, callId, std::move(answer)); });
}

void BridgeTransport::postAnswer(QPointer<BridgeTransport> transport, int callId,
                                 kavelt::CommandAnswer answer) {
  // The application object outlives every page, so it is a safe context for
  // answers that arrive while the page is closing.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [transport, callId, answer = std::move(answer)] {
        if (transport) emit transport->answered(callId, answer.ok, QString::fromStdString(answer.payload));
      },
      Qt::QueuedConnection);
}

void BridgeTransport::deliverEvent(const QString& eventJson) {
  if (pageIsAppOrigin()) emit eventDelivered(eventJson);
}
