#include <QApplication>
#include <cstdio>

#include "app_config.h"
#include "command.h"
#include "host/appscheme.h"
#include "host/hostapplication.h"

int main(int argc, char** argv) {
  // The scheme must be known before the application object exists.
  AppScheme::registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  auto context = kavelt::config::build_app_context();
  if (!context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 context.error().c_str());
    return 101;
  }
  kavelt::config::AppConfig config = context.take();

  QApplication app(argc, argv);
  // The per-user data directory (web profile included) is named after the
  // identifier.
  QCoreApplication::setOrganizationName(QString());
  QCoreApplication::setApplicationName(QString::fromStdString(config.identifier));
  QCoreApplication::setApplicationVersion(QString::fromStdString(config.version));
  QApplication::setQuitOnLastWindowClosed(false);

  int code = 0;
  {
    HostApplication host(std::move(config));
    if (auto started = host.start(); !started) {
      std::fprintf(stderr, "error while running mirovane: %s\n", started.error().c_str());
      return 101;
    }
    code = QApplication::exec();
  }
  kavelt::command_shutdown();
  return code;
}
