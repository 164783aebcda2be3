#ifndef KV_CLI_LAUNCHER_HPP
#define KV_CLI_LAUNCHER_HPP

#include <cstdio>
#include <functional>
#include <string>

#include "host/Service.hpp"

namespace kv {

// The process entry: signal handling, mode choice, service switches and the
// service loop. Returns the process exit status. Closes every inherited
// descriptor from 3 to 1023, so it is for main() only, not for tests.
int launcherMain(int argc, char** argv);

// Builds a service on a home directory and port; may throw an exception
// whose what() is reported. The default is ServiceHost::create.
using ServiceFactory = std::function<Service*(const std::string& homePath, unsigned port)>;

// SIGHUP: a handler that does nothing; SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM:
// ignored; SIGINT, SIGTERM, SIGQUIT: terminate() the current service, or,
// when no service exists, _exit(0) at once.
void installLauncherSignalHandlers();

// The service loop on an existing home directory: writes "kelvorin-one.pid",
// creates and runs services until one ends for a reason other than an
// address collision (after which the identity files are set aside and a new
// service starts), reports a fatal error as "<argv0>: fatal error: <text>"
// on `errors`, removes the pid file and returns the exit status (0 or 1).
// The pid file stays locked while the loop runs: a second loop on the same
// home is refused with status 1 and the first one's pid.
// `onServing`, when set, is called on this thread each time a service
// reports that it is serving.
// Main thread only. While a service runs it is what the stop signals reach.
int runService(const char* argv0, const std::string& homePath, unsigned port, const ServiceFactory& factory,
               FILE* errors = stderr, const std::function<void()>& onServing = nullptr);

// Creates the home path one component at a time with mode 0755, skipping
// "." and ".." components; an already existing component is fine. False at
// the first component that can be neither created nor found; that
// component's path and errno then go to `failedPath` and `failedErrno`.
bool createHomePath(const std::string& homePath, std::string* failedPath = nullptr, int* failedErrno = nullptr);

// The service's help text, opened by the banner.
void printServiceHelp(FILE* out, const char* argv0);

}  // namespace kv

#endif
