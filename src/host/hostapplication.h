// The desktop host: the web profile, the windows, the bridge and the
// framework commands, built from the application context. main() owns one.
#pragma once

#include <QObject>
#include <memory>

#include "app_config.h"
#include "commandrouter.h"
#include "result.h"
#include "windowoptions.h"
#include "windowregistry.h"

class AppProfile;
class AppWindow;

class HostApplication : public QObject {
  Q_OBJECT
 public:
  explicit HostApplication(kavelt::config::AppConfig config, QObject* parent = nullptr);
  ~HostApplication() override;

  // Opens window "main" as configured.
  kavelt::Result<kavelt::Unit> start();

  kavelt::Result<AppWindow*> createWindow(const WindowOptions& options);
  WindowRegistry& registry() { return m_registry; }
  CommandRouter& router() { return m_router; }

 private slots:
  void handleCloseRequested(const QString& label);

 private:
  kavelt::config::AppConfig m_config;
  // Outlives every page: the windows are deleted first (see the destructor).
  AppProfile* m_profile;
  WindowRegistry m_registry;
  CommandRouter m_router;
};
