// The running instance's side of the single-instance guard: the event loop
// watches for later launches handing over and reports each one.
#pragma once

#include <QObject>

#include "lifecycle/single_instance.h"

class QSocketNotifier;

class InstanceGuard : public QObject {
  Q_OBJECT
 public:
  // `guard` is the primary's guard; it stays owned by the caller and must
  // outlive this object.
  explicit InstanceGuard(kavelt::lifecycle::SingleInstance* guard, QObject* parent = nullptr);

  // The exit has begun: later launches wait until this process has
  // released the guard at the end of its clean-up, then run themselves.
  void stopListening();

 signals:
  void secondLaunch(const QStringList& args, const QString& cwd);

 private slots:
  void handleHandoverReady();

 private:
  kavelt::lifecycle::SingleInstance* m_guard;
  QSocketNotifier* m_notifier = nullptr;
};
