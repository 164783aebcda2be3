/*
 * Hands the command line to the launcher and returns its exit code.
 */
#include "cli/Launcher.hpp"

int main(int argc, char** argv) { return kv::launcherMain(argc, argv); }
