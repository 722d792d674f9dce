// Whether the windowing system that Qt is about to pick can be reached.
// Qt ends the process with an abort when it cannot open its display, so the
// entry asks first and fails with its own code and text instead.
#pragma once

#include <optional>
#include <string>

// Nothing when a display (or a platform that needs none) is there; else
// why not, for the failure line.
std::optional<std::string> missingDisplay(int argc, char** argv);
