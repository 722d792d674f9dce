/*
 * Passes the command line to app_run and returns its result.
 */
#include "host/apprun.h"

int main(int argc, char** argv) { return app_run(argc, argv); }
