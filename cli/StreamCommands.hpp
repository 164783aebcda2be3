#ifndef KV_CLI_STREAMCOMMANDS_HPP
#define KV_CLI_STREAMCOMMANDS_HPP

#include <string>

#include "core/InetAddress.hpp"

namespace kv {

// "proxy" and "forward": front ends that carry TCP streams and UDP
// datagrams between this host and a network through its port, for programs that are not run under
// the launcher.
//
// The words after the command (args) judged without the service: -1 when
// they make a command to run, else the exit status after the help (0) or a
// usage error on stderr (1 or 2).
int checkStreamCommand(const char* argv0, const std::string& command, int argc, char** args);

// Runs the command named `command` with the words after it (args), against
// the service at server (with token), until SIGINT or SIGTERM. Returns the
// exit status: 0 after a stop signal, 1 when the network or an address
// cannot be used (one line on stderr saying which), 2 for a usage error.
int runStreamCommand(const char* argv0, const InetAddress& server, const std::string& token, const std::string& command,
                     int argc, char** args);

}  // namespace kv

#endif
