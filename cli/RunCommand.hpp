#ifndef KV_CLI_RUNCOMMAND_HPP
#define KV_CLI_RUNCOMMAND_HPP

#include <string>

#include "cli/NetworkLookup.hpp"
#include "cli/QueryHints.hpp"
#include "core/InetAddress.hpp"

namespace kv {

// "kelvorin-cli run <network id> <program> [<args>]": asks the service at
// server (with token) whether the network is joined and its port is up,
// then runs the program with the intercept library preloaded and the
// network named in its environment, so that its TCP sockets to the
// network's addresses go through the port. args are the words after "run".
// Returns only on failure, with the exit status: 1 when the service, the
// network or its port is not usable (said through report: a line on
// stderr, or a JSON object with -j), 2 for a usage error, 127 when the
// program cannot be run.
int runCommand(const ErrorReport& report, const InetAddress& server, const std::string& token, int argc,
               char** args);

// The IPv4 entries of a network's assigned address list, joined with ","
// as the intercept library reads them; empty when there is none.
std::string ipv4Ranges(const std::string& networkJson);
// The IPv6 entries, likewise.
std::string ipv6Ranges(const std::string& networkJson);

// Both families' entries in one list, as KELVORIN_INTERCEPT_RANGES takes them.
std::string interceptRanges(const UsableNetwork& net);

}  // namespace kv

#endif
