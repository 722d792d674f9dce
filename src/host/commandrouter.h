// Routes every call from a page: the capability is checked first, framework
// commands ("plugin:" keys) run from a table, everything else goes to the
// shell's command core. Every call is answered exactly once.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "command.h"

class WindowRegistry;

class CommandRouter {
 public:
  struct Call {
    QString label;     // the calling window, from the host's records
    bool localOrigin;  // the calling page is on the app origin
    std::string cmd;
    std::string argsJson;
  };
  // Runs on the UI thread; may answer later from any thread.
  using Handler = std::function<void(const Call&, const nlohmann::json& args, kavelt::CommandReply)>;

  explicit CommandRouter(WindowRegistry* registry);

  // Installs or replaces the handler of one framework command key.
  void setFrameworkCommand(const std::string& key, Handler handler);
  void route(const Call& call, kavelt::CommandReply reply) const;
  void forgetListeners(const QString& label) const;

 private:
  WindowRegistry* m_registry;
  std::map<std::string, Handler, std::less<>> m_framework;
};

// The refusal texts shared by the framework command handlers.
kavelt::CommandAnswer notSupported(const std::string& key);
kavelt::CommandAnswer invalidArgs(const std::string& command, const std::string& key,
                                  const std::string& detail);
