// SIGTERM, SIGINT and SIGHUP end the application the orderly way: the
// handler only notes the signal, and the event loop reports it, so the end
// runs on the main thread like any other (the push session stopped, ffmpeg
// waited for). Without this the default action would end the process on
// the spot and leave no chance to stop what it started.
#pragma once

#include <QObject>

class QSocketNotifier;

class ExitSignals : public QObject {
  Q_OBJECT
 public:
  explicit ExitSignals(QObject* parent = nullptr);
  // Gives the signals back their default action: once the application
  // object is gone, a further signal ends the process at once.
  ~ExitSignals() override;

 signals:
  void exitRequested(int signal);

 private slots:
  void handleSignalsReady();

 private:
  QSocketNotifier* m_notifier = nullptr;
};
