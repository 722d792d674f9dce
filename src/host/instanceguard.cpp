#include "instanceguard.h"

#include <QSocketNotifier>
#include <QStringList>

InstanceGuard::InstanceGuard(kavelt::lifecycle::SingleInstance* guard, QObject* parent)
    : QObject(parent), m_guard(guard) {
  if (m_guard && m_guard->handover_fd() >= 0) {
    m_notifier = new QSocketNotifier(m_guard->handover_fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InstanceGuard::handleHandoverReady);
  }
}

void InstanceGuard::stopListening() {
  // The notifier must stop watching before its descriptor is closed.
  delete m_notifier;
  m_notifier = nullptr;
  if (m_guard) m_guard->stop_listening();
}

void InstanceGuard::handleHandoverReady() {
  // Several launches may be pending on one wake-up; take them all so the
  // level-triggered notifier does not fire again for nothing.
  while (auto handover = m_guard->accept_handover()) {
    QStringList args;
    for (const auto& a : handover->args) args << QString::fromStdString(a);
    emit secondLaunch(args, QString::fromStdString(handover->cwd));
  }
}
