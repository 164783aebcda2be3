#ifndef KV_CLI_LAUNCHER_HPP
#define KV_CLI_LAUNCHER_HPP

namespace kv {

// The process entry: signal handling, mode choice, service switches and the
// service loop. Returns the process exit status.
int launcherMain(int argc, char** argv);

}  // namespace kv

#endif
