// Holds the app windows by label and is the only broadcaster of app events.
// Windows leave it when they are destroyed.
#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <optional>

class AppWindow;

class WindowRegistry : public QObject {
  Q_OBJECT
 public:
  explicit WindowRegistry(QObject* parent = nullptr);

  void add(AppWindow* window);
  AppWindow* window(const QString& label) const;
  QStringList labels() const;
  QList<AppWindow*> windows() const;

  int listen(const QString& label, const QString& event);
  void unlisten(const QString& label, const QString& event, int listenerId);
  void forgetListeners(const QString& label);

  // Delivers the event to every window listening to it (the sender
  // included), or only to `target` when given. Each window gets it once.
  void broadcast(const QString& senderLabel, const QString& event, const QString& payloadJson,
                 const std::optional<QString>& target);

 signals:
  void windowRemoved(const QString& label);

 private:
  void remove(const QString& label, QObject* window);

  QHash<QString, AppWindow*> m_windows;
  // label -> event -> listener ids registered by that window's document
  QHash<QString, QHash<QString, QSet<int>>> m_listeners;
  int m_nextListenerId = 1;
  qint64 m_nextEventId = 1;
};
