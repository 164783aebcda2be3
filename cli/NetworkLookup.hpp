#ifndef KV_CLI_NETWORKLOOKUP_HPP
#define KV_CLI_NETWORKLOOKUP_HPP

#include <cstdint>
#include <string>

#include "cli/QueryHints.hpp"
#include "core/InetAddress.hpp"

namespace kv {

// A joined network whose port serves programs on this host.
struct UsableNetwork {
    uint64_t id = 0;
    char idText[17] = {0};  // "%.16llx"
    std::string ranges;     // this node's IPv4 addresses on it, as ipv4Ranges gives them
    std::string ranges6;    // and its IPv6 ones, as ipv6Ranges gives them
    std::string rpcPath;    // where its port's RPC socket answers
};

// Asks the service at `server` (with `token`) whether the network named by
// idText (1 to 16 hex digits) is joined, configured, and has its port up.
// False after saying through `report` what is missing (and what to do);
// `status` is then 2 for a bad network id, 1 otherwise.
bool lookupUsableNetwork(const ErrorReport& report, const InetAddress& server, const std::string& token,
                         const std::string& idText, UsableNetwork& out, int& status);

}  // namespace kv

#endif
