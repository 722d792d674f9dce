// The executable's entry after main(): builds the application context,
// takes the single-instance guard, builds the host and runs the event loop.
#pragma once

// Its result is the process's exit code: 0 for every orderly end, 101 when
// the context or the application cannot be built.
int app_run(int argc, char** argv);
