// The framework commands the page uses: windows, app events, the URL opener
// and the application version. The process and updater commands live with
// the lifecycle (HostApplication, UpdaterCommands).
#pragma once

#include <functional>
#include <string>

#include "result.h"
#include "windowoptions.h"

class AppWindow;
class CommandRouter;
class WindowRegistry;

using WindowFactory = std::function<kavelt::Result<AppWindow*>(const WindowOptions&)>;

void installFrameworkCommands(CommandRouter& router, WindowRegistry& registry, WindowFactory createWindow,
                              std::string version);

// The URL opener's open_url, limited by the capability's scope.
void installOpenerCommand(CommandRouter& router);
