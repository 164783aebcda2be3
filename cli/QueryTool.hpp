#ifndef KV_CLI_QUERYTOOL_HPP
#define KV_CLI_QUERYTOOL_HPP

namespace kv {

// Entered with the program's unchanged argc/argv; returns the exit status.
int runQueryTool(int argc, char** argv);

}  // namespace kv

#endif
