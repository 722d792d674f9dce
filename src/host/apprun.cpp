#include "apprun.h"

#include <unistd.h>

#include <QApplication>
#include <QLocale>
#include <cstdio>
#include <optional>

#include "appicon.h"
#include "appscheme.h"
#include "command.h"
#include "contextthread.h"
#include "displaycheck.h"
#include "engineflags.h"
#include "hostapplication.h"
#include "lifecycle/process_self.h"
#include "lifecycle/restart.h"
#include "lifecycle/single_instance.h"
#include "update/staged_file.h"

namespace {

kavelt::lifecycle::Handover ownHandover(int argc, char** argv) {
  kavelt::lifecycle::Handover mine;
  for (int i = 0; i < argc; ++i) mine.args.emplace_back(argv[i]);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size())) mine.cwd = cwd.c_str();
  return mine;
}

int failWith(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return 101;
}

}  // namespace

int app_run(int argc, char** argv) {
  auto context = buildContextOnOwnThread();
  if (!context) return failWith(context.error());
  kavelt::config::AppConfig config = context.take();

  // The guard is taken before anything else is set up, so a later launch
  // ends here, before Qt and before any window.
  auto guard = kavelt::lifecycle::SingleInstance::acquire(config.identifier, ownHandover(argc, argv));
  if (!guard) return failWith(runFailureText(guard.error()));
  if (guard.value().role() == kavelt::lifecycle::SingleInstance::Role::kSecondary) return 0;

  // An update replaces the file we were started from; resolved now, while
  // that is still this executable.
  auto installPath = kavelt::lifecycle::executable_path();
  // An install killed half-way left its staged copy beside us; being the
  // one instance, no install of ours is under way to own it.
  if (installPath) kavelt::update::remove_stale_staged_files(installPath.value());

  bool restart = false;
  int code = 0;
  {
    if (auto missing = missingDisplay(argc, argv)) return failWith(runFailureText(*missing));
    // Read by the engine when it starts, after the application object.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            QByteArray::fromStdString(engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString())));
    // The scheme must be known before the application object exists.
    AppScheme::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The per-user data directory (web profile included) is named after
    // the identifier.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QString::fromStdString(config.identifier));
    QCoreApplication::setApplicationVersion(QString::fromStdString(config.version));
    // The application speaks Chinese whatever the system's locale; the
    // engine takes its own texts (validation bubbles, date field masks)
    // from the default locale when it starts, which is after this.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    QApplication::setQuitOnLastWindowClosed(false);
    installAppIcon();
    {
      HostApplication host(std::move(config), &guard.value(),
                           installPath ? installPath.value() : std::string());
      if (auto started = host.start(); !started) return failWith(runFailureText(started.error()));
      code = QApplication::exec();
      restart = host.restartRequested();
    }
    kavelt::command_shutdown();
  }
  // Everything of this instance is gone, the web engine's ports included;
  // restart_detached gives the guard up before the new process looks for
  // it.
  if (restart) (void)kavelt::lifecycle::restart_detached(&guard.value());
  return code;
}
