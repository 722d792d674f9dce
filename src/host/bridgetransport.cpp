#include "bridgetransport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QWebEnginePage>

#include "appscheme.h"
#include "commandrouter.h"

namespace {

// A call's arguments as the JSON text the router reads: written as an
// array's only item, which any value can be, without the brackets.
std::string argsText(const QJsonValue& args) {
  const QByteArray text = QJsonDocument(QJsonArray{args}).toJson(QJsonDocument::Compact);
  return text.mid(1, text.size() - 2).toStdString();
}

}  // namespace

BridgeTransport::BridgeTransport(QString label, QWebEnginePage* page, CommandRouter* router)
    : QObject(page), m_label(std::move(label)), m_page(page), m_router(router) {}

bool BridgeTransport::pageIsAppOrigin() const { return m_page && AppScheme::isAppOrigin(m_page->url()); }

void BridgeTransport::documentReady() {
  if (pageIsAppOrigin()) m_router->forgetListeners(m_label);
}

void BridgeTransport::invoke(int callId, const QString& cmd, const QJsonValue& args) {
  // A page of any other origin has no bridge: its calls are not answered.
  if (!pageIsAppOrigin()) return;
  QPointer<BridgeTransport> self(this);
  m_router->route(
      CommandRouter::Call{m_label, true, cmd.toStdString(), argsText(args)},
      [self, callId](kavelt::CommandAnswer answer) { postAnswer(self, callId, std::move(answer)); });
}

void BridgeTransport::postAnswer(QPointer<BridgeTransport> transport, int callId,
                                 kavelt::CommandAnswer answer) {
  // Read here, on whichever thread the command finished on, rather than on
  // the UI thread or the page's.
  std::optional<BridgePayload> value;
  if (answer.ok) value = bridgePayload(QByteArray::fromStdString(answer.payload));
  // The application object outlives every page, so it is a safe context for
  // answers that arrive while the page is closing.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [transport, callId, answer = std::move(answer), value = std::move(value)] {
        if (!transport) return;
        if (value)
          emit transport->answeredValue(callId, value->isObject, value->items);
        else
          emit transport->answered(callId, answer.ok, QString::fromStdString(answer.payload));
      },
      Qt::QueuedConnection);
}

void BridgeTransport::deliverEvent(const QString& event, qint64 id, const QString& windowLabel,
                                   const std::optional<BridgePayload>& payload, const QString& eventJson) {
  if (!pageIsAppOrigin()) return;
  if (payload)
    emit eventValueDelivered(event, id, windowLabel, payload->isObject, payload->items);
  else
    emit eventDelivered(eventJson);
}
