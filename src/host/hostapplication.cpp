#include "hostapplication.h"

#include <QCoreApplication>

#include "appprofile.h"
#include "appscheme.h"
#include "appwindow.h"
#include "frameworkcommands.h"

HostApplication::HostApplication(kavelt::config::AppConfig config, QObject* parent)
    : QObject(parent),
      m_config(std::move(config)),
      m_profile(new AppProfile(QString::fromStdString(m_config.identifier))),
      m_router(&m_registry) {
  installFrameworkCommands(
      m_router, m_registry, [this](const WindowOptions& o) { return createWindow(o); }, m_config.version);
}

HostApplication::~HostApplication() {
  // Pages must go before their profile, or the engine loses what they had
  // not yet written (local storage among it).
  qDeleteAll(m_registry.windows());
  delete m_profile;
}

kavelt::Result<kavelt::Unit> HostApplication::start() {
  auto main = createWindow(WindowOptions::fromConfig(m_config.main_window));
  if (!main) return kavelt::fail(main.error());
  return kavelt::Unit{};
}

kavelt::Result<AppWindow*> HostApplication::createWindow(const WindowOptions& options) {
  if (!isValidLabel(options.label))
    return kavelt::fail("Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  const QString label = QString::fromStdString(options.label);
  if (m_registry.window(label))
    return kavelt::fail("a window with label `" + options.label + "` already exists");
  const QUrl url = AppScheme::resolve(QString::fromStdString(options.url));
  if (!AppScheme::isAppOrigin(url))
    return kavelt::fail("window url must be a page of the app: " + options.url);

  auto* window = new AppWindow(options, url, m_profile, &m_router);
  m_registry.add(window);
  connect(window, &AppWindow::closeRequested, this, &HostApplication::handleCloseRequested);
  return window;
}

void HostApplication::handleCloseRequested(const QString& label) {
  if (label != QLatin1String("main")) return;
  // Closing "main" ends the application: the other windows are closed and
  // the loop exits, both as requests carried out after this returns.
  for (const char* other : {"widget", "radar"}) {
    if (AppWindow* window = m_registry.window(other))
      QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}
