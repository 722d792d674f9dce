#include "exitsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Both ends of the pipe that carries signal numbers out of the handler.
int g_read = -1;
int g_write = -1;

extern "C" void note_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto n = ::write(g_write, &number, 1);  // a full pipe already says enough
  errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
  if (g_read < 0) {
    // Kept for the life of the process: a handler that started before the
    // default action came back may still write to it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_read = fds[0];
    g_write = fds[1];
  }
  m_notifier = new QSocketNotifier(g_read, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &ExitSignals::handleSignalsReady);
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

ExitSignals::~ExitSignals() {
  if (!m_notifier) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

void ExitSignals::handleSignalsReady() {
  unsigned char number = 0;
  while (::read(g_read, &number, 1) == 1) emit exitRequested(number);
}
