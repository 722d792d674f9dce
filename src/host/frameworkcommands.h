// The framework commands the page uses: windows, app events, the URL opener
// and the application version. Commands built elsewhere (restart, updater)
// replace their entries through CommandRouter::setFrameworkCommand.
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
