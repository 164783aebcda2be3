#ifndef KV_CLI_IDENTITYTOOL_HPP
#define KV_CLI_IDENTITYTOOL_HPP

namespace kv {

// Entered with the program's unchanged argc/argv; returns the exit status.
int runIdentityTool(int argc, char** argv);

}  // namespace kv

#endif
