/*
 * Passes the command line to RunCli and returns its exit code.
 */
#include "cli.h"

int main(int argc, char** argv) { return server::RunCli(argc, argv); }
