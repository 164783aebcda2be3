#ifndef KV_CLI_RANGELISTS_HPP
#define KV_CLI_RANGELISTS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "cli/Socks5Proxy.hpp"

namespace kv {

// The network's ranges as the service lists them, "address/bits,...". An
// item that is not a range of the family (no slash, not an address, more
// bits than the family has) is passed over.
// The IPv4 ranges, and in `first` the first one's address (this node's).
std::vector<Ipv4Range> parseRanges(const std::string& text, uint32_t& first);
std::vector<Ipv6Range> parseRanges6(const std::string& text);

}  // namespace kv

#endif
