/*
 * Passes the process arguments to nimbrel::Main and returns its exit status.
 */
#include "nimbrel_sync.h"

int main(int argc, char** argv) { return nimbrel::Main(argc, argv); }
