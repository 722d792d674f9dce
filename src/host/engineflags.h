// The web engine's own switches, given to it through the environment before
// Qt starts it.
#pragma once

#include <string>
#include <string_view>

// The value of QTWEBENGINE_CHROMIUM_FLAGS to start the engine with, from the
// one already set (empty when none): those switches, and the script
// engine's flags of this application unless they name script engine flags
// of their own.
//
// The application's flag turns off the script engine's memory reducer. It
// takes a page whose allocation is low for an idle one and runs up to three
// compacting full collections in a row to give memory back; the board is
// never idle, and each of those is a 10 to 30 ms pause of its window in the
// middle of live updates. The ordinary collections still run.
std::string engineFlags(std::string_view given);
