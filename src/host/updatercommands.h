// The signed updater behind the page's framework commands: check,
// download-and-install with progress events to the calling window, and
// releasing a found update's handle. The work runs on a pool of its own;
// the UI thread never waits for the network.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <stop_token>

#include "update/update_service.h"

class CommandRouter;
class WindowRegistry;

class UpdaterCommands : public QObject {
  Q_OBJECT
 public:
  UpdaterCommands(kavelt::update::UpdaterSettings settings, WindowRegistry& registry,
                  QObject* parent = nullptr);
  // Stops running checks and downloads and waits for them: an exit abandons
  // them, and nothing is installed from a stopped download.
  ~UpdaterCommands() override;

  void install(CommandRouter& router);

 private:
  kavelt::update::UpdateService m_service;  // thread-safe
  WindowRegistry& m_registry;
  std::stop_source m_stop;
  QThreadPool m_pool;  // runs every check and download
};
