// The desktop host: the web profile, the windows, the bridge, the framework
// commands and the process lifecycle (second launches, closing "main",
// restart), built from the application context. app_run() owns one.
#pragma once

#include <QObject>
#include <memory>

#include "app_config.h"
#include "commandrouter.h"
#include "lifecycle/single_instance.h"
#include "result.h"
#include "windowoptions.h"
#include "windowregistry.h"

class AppProfile;
class AppWindow;
class InstanceGuard;
class UpdaterCommands;

class HostApplication : public QObject {
  Q_OBJECT
 public:
  enum class WindowEvent { CloseRequested, Destroyed };

  // `guard` is this process's primary guard (owned by the caller, may be
  // null); `installPath` is the executable an update replaces.
  HostApplication(kavelt::config::AppConfig config, kavelt::lifecycle::SingleInstance* guard,
                  std::string installPath, QObject* parent = nullptr);
  ~HostApplication() override;

  // Opens window "main" as configured.
  kavelt::Result<kavelt::Unit> start();

  kavelt::Result<AppWindow*> createWindow(const WindowOptions& options);
  WindowRegistry& registry() { return m_registry; }
  CommandRouter& router() { return m_router; }

  // Whether the loop ended for a restart: the caller starts the executable
  // again once everything of this instance is gone.
  bool restartRequested() const { return m_restartRequested; }

  // Every event of every window comes here; only "main" matters.
  void main_window_on_event(const QString& label, WindowEvent event);
  // A later launch handed over: bring "main" back to the user.
  void second_launch_focus();

 private:
  void requestExit(int code);
  void requestRestart();

  kavelt::config::AppConfig m_config;
  // Outlives every page: the windows are deleted first (see the destructor).
  AppProfile* m_profile;
  WindowRegistry m_registry;
  CommandRouter m_router;
  InstanceGuard* m_guard = nullptr;
  std::unique_ptr<UpdaterCommands> m_updater;  // declared after the registry it broadcasts through
  bool m_restartRequested = false;
};
