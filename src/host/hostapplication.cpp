#include "hostapplication.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "appprofile.h"
#include "appscheme.h"
#include "appwindow.h"
#include "command.h"
#include "exitsignals.h"
#include "frameworkcommands.h"
#include "instanceguard.h"
#include "local_push.h"
#include "updatercommands.h"

using kavelt::CommandAnswer;
using nlohmann::json;
using Call = CommandRouter::Call;

namespace {

kavelt::update::UpdaterSettings updaterSettings(const kavelt::config::AppConfig& config,
                                                std::string installPath) {
  kavelt::update::UpdaterSettings s;
  s.endpoints = config.updater.endpoints;
  s.pubkey_base64 = config.updater.pubkey_base64;
  s.require_signed_version = config.updater.require_signed_version;
  s.allow_http = config.updater.allow_http;
  s.current_version = config.version;
  s.install_path = std::move(installPath);
  return s;
}

}  // namespace

HostApplication::HostApplication(kavelt::config::AppConfig config, kavelt::lifecycle::SingleInstance* guard,
                                 std::string installPath, QObject* parent)
    : QObject(parent),
      m_config(std::move(config)),
      m_profile(new AppProfile(QString::fromStdString(m_config.identifier))),
      m_router(&m_registry) {
  // Wired in a fixed order: the single-instance guard, the window-event
  // listener (per window, in createWindow), the updater, the process
  // commands, the opener, then the shell commands.
  m_guard = new InstanceGuard(guard, this);
  connect(m_guard, &InstanceGuard::secondLaunch, this, [this] { second_launch_focus(); });

  installFrameworkCommands(
      m_router, m_registry, [this](const WindowOptions& o) { return createWindow(o); }, m_config.version);

  m_updater =
      std::make_unique<UpdaterCommands>(updaterSettings(m_config, std::move(installPath)), m_registry);
  m_updater->install(m_router);

  m_router.setFrameworkCommand("plugin:process|restart",
                               [this](const Call&, const json&, kavelt::CommandReply) {
                                 // Left unanswered on purpose: the page's promise only settles in a
                                 // process that does not restart.
                                 requestRestart();
                               });
  m_router.setFrameworkCommand("plugin:process|exit",
                               [this](const Call& call, const json& args, kavelt::CommandReply reply) {
                                 int code = 0;
                                 if (auto c = args.find("code"); c != args.end() && !c->is_null()) {
                                   if (!c->is_number_integer())
                                     return reply(invalidArgs(call.cmd, "code", "expected an integer"));
                                   code = c->get<int>();
                                 }
                                 requestExit(code);
                                 reply(CommandAnswer::value("null"));
                               });

  installOpenerCommand(m_router);

  kavelt::set_restart_handler([this] { requestRestart(); });

  // A termination signal ends the application the way closing "main" does.
  connect(new ExitSignals(this), &ExitSignals::exitRequested, this,
          [this] { main_window_on_event(QStringLiteral("main"), WindowEvent::CloseRequested); });
}

HostApplication::~HostApplication() {
  kavelt::set_restart_handler(nullptr);
  // Pages must go before their profile, or the engine loses what they had
  // not yet written (local storage among it).
  qDeleteAll(m_registry.windows());
  m_updater.reset();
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
  connect(window, &AppWindow::closeRequested, this,
          [this, label] { main_window_on_event(label, WindowEvent::CloseRequested); });
  connect(window, &QObject::destroyed, this,
          [this, label] { main_window_on_event(label, WindowEvent::Destroyed); });
  return window;
}

void HostApplication::main_window_on_event(const QString& label, WindowEvent event) {
  if (label != QLatin1String("main")) return;
  if (event == WindowEvent::Destroyed) {
    // Finds nothing after a close request; ends a push when "main" went
    // some other way.
    kavelt::local_push_teardown();
    return;
  }
  // The close is never prevented. ffmpeg is ended and waited for first;
  // the other windows and the loop go by requests carried out after this
  // returns, in this order.
  kavelt::local_push_teardown();
  for (const char* other : {"widget", "radar"}) {
    if (AppWindow* window = m_registry.window(other))
      QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
  }
  requestExit(0);
}

void HostApplication::second_launch_focus() {
  AppWindow* main = m_registry.window(QStringLiteral("main"));
  if (!main) return;
  if (main->isMinimized()) main->showNormal();
  main->bringToFront();
}

void HostApplication::requestExit(int code) {
  // From here on this instance is on its way out: a launch must not hand
  // over to it (nothing would open), nor run beside it while the profile is
  // still in use; it waits for the guard, which goes when the clean-up ends.
  m_guard->stopListening();
  if (QMetaObject::invokeMethod(
          QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection))
    return;
  // The loop cannot take the request: clean up what outlives the process
  // and end it here.
  kavelt::local_push_teardown();
  std::fflush(nullptr);
  std::_Exit(code);
}

void HostApplication::requestRestart() {
  // The new process is started by app_run once this instance has released
  // the guard and its resources, so it finds no running instance to hand
  // over to.
  m_restartRequested = true;
  requestExit(0);
}
