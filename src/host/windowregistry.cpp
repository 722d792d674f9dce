/*
 * Keeps two hashes keyed by window label, one of the windows and one of the listener ids
 * registered for them, and sends an event by walking the first while consulting the second. A
 * window enters through add() and leaves when its destroyed signal reaches remove(), which also
 * drops its listeners and emits windowRemoved. Listener and event ids come from two counters that
 * only go up.
 */
#include "windowregistry.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "apppage.h"
#include "appwindow.h"
#include "bridgetransport.h"

WindowRegistry::WindowRegistry(QObject* parent) : QObject(parent) {}

void WindowRegistry::add(AppWindow* window) {
  // The label is captured now because destroyed is emitted from QObject's destructor, when the
  // AppWindow part is already gone and label() can no longer be called.
  const QString label = window->label();
  m_windows.insert(label, window);
  connect(window, &QObject::destroyed, this, [this, label](QObject* gone) { remove(label, gone); });
}

void WindowRegistry::remove(const QString& label, QObject* window) {
  // A newer window may already hold the label; leave it alone.
  auto it = m_windows.find(label);
  // Only addresses are compared, so the dying object is not touched. If add() has since put
  // another window under the label, the pointers differ and that window keeps its listeners.
  if (it == m_windows.end() || static_cast<QObject*>(it.value()) != window) return;
  m_windows.erase(it);
  m_listeners.remove(label);
  emit windowRemoved(label);
}

AppWindow* WindowRegistry::window(const QString& label) const { return m_windows.value(label); }

QStringList WindowRegistry::labels() const {
  QStringList out = m_windows.keys();
  out.sort();
  return out;
}

QList<AppWindow*> WindowRegistry::windows() const { return m_windows.values(); }

int WindowRegistry::listen(const QString& label, const QString& event) {
  const int id = m_nextListenerId++;
  m_listeners[label][event].insert(id);
  return id;
}

void WindowRegistry::unlisten(const QString& label, const QString& event, int listenerId) {
  auto byLabel = m_listeners.find(label);
  if (byLabel == m_listeners.end()) return;
  auto byEvent = byLabel->find(event);
  if (byEvent == byLabel->end()) return;
  byEvent->remove(listenerId);
  // Dropping an emptied set lets broadcast() take contains(event) to mean that at least one
  // listener is left.
  if (byEvent->isEmpty()) byLabel->erase(byEvent);
}

void WindowRegistry::forgetListeners(const QString& label) { m_listeners.remove(label); }

void WindowRegistry::broadcast(const QString& senderLabel, const QString& event, const QString& payloadJson,
                               const std::optional<QString>& target) {
  const qint64 eventId = m_nextEventId++;
  // Built by hand so that the payload stays the page's JSON, byte for byte.
  const QString head = QString::fromUtf8(QJsonDocument(QJsonObject{
                                                           {"event", event},
                                                           {"id", eventId},
                                                           {"windowLabel", senderLabel},
                                                       })
                                             .toJson(QJsonDocument::Compact));
  // Cuts the closing brace and appends the payload as the last member, so {"id":7} with payload
  // [1] would become {"id":7,"payload":[1]}. The payload must already be valid JSON text.
  const QString message = head.left(head.size() - 1) + ",\"payload\":" + payloadJson + "}";
  // Read once for every window, and only when one listens.
  std::optional<std::optional<BridgePayload>> payload;
  for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
    if (target && it.key() != *target) continue;
    const auto byLabel = m_listeners.constFind(it.key());
    if (byLabel == m_listeners.cend() || !byLabel->contains(event)) continue;
    // The outer optional says whether the payload has been read, the inner one holds the outcome,
    // so even an empty outcome is not read twice.
    if (!payload) payload = bridgePayload(payloadJson.toUtf8());
    it.value()->appPage()->transport()->deliverEvent(event, eventId, senderLabel, *payload, message);
  }
}
