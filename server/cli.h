#pragma once

// The command line of nimbrel-server: parses the arguments and runs one command. Returns the exit
// status: 0 on success, 1 when the command failed, 2 for a usage error.
namespace server {

int RunCli(int argc, char** argv);

}  // namespace server
