#include "bridgetransport.h"

#include <QJsonDocument>
#include <QPromise>
#include <QWebEnginePage>
#include <memory>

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

QFuture<QJsonArray> BridgeTransport::invoke(const QString& cmd, const QJsonValue& args) {
  auto promise = std::make_shared<QPromise<QJsonArray>>();
  promise->start();
  QFuture<QJsonArray> answered = promise->future();
  // A page of any other origin has no bridge: its calls are not run, and
  // their replies, those of dropped calls, carry nothing.
  if (!pageIsAppOrigin()) return answered;
  m_router->route(CommandRouter::Call{m_label, true, cmd.toStdString(), argsText(args)},
                  [promise](kavelt::CommandAnswer answer) {
                    // Read here, on whichever thread the command finished on,
                    // rather than on the UI thread or the page's.
                    QJsonArray reply{answer.ok};
                    std::optional<BridgePayload> value;
                    if (answer.ok) value = bridgePayload(QByteArray::fromStdString(answer.payload));
                    if (value)
                      reply << value->isObject << value->items;
                    else
                      reply << QJsonValue() << QString::fromStdString(answer.payload);
                    // The channel sends the reply from the UI thread, where the
                    // future's continuation runs.
                    promise->addResult(std::move(reply));
                    promise->finish();
                  });
  return answered;
}

void BridgeTransport::deliverEvent(const QString& event, qint64 id, const QString& windowLabel,
                                   const std::optional<BridgePayload>& payload, const QString& eventJson) {
  if (!pageIsAppOrigin()) return;
  if (payload)
    emit eventValueDelivered(event, id, windowLabel, payload->isObject, payload->items);
  else
    emit eventDelivered(eventJson);
}
