#ifndef KV_NETCON_PORTKIND_HPP
#define KV_NETCON_PORTKIND_HPP

#include <cstdint>
#include <string>

namespace kv {

// How a joined network reaches programs on this machine.
enum class PortKind {
    USER_SPACE,  // the stack inside the service, reached over its RPC socket
    TAP,         // a kernel Ethernet device (needs CAP_NET_ADMIN)
};

// The local choice for one network: the first word of
// "networks.d/<network id>.port" in the home, "tap" or "userspace"; no file
// (or an empty one) means user space. The file lies beside the network's
// configuration but is never written by the service, so a controller cannot
// choose it. Throws std::runtime_error naming the file for an unknown word.
PortKind configuredPortKind(const std::string& homePath, uint64_t nwid);

// The setting's path, for messages and documentation.
std::string portKindPath(const std::string& homePath, uint64_t nwid);

// Whether this process may create and configure network devices.
bool hasNetAdminCapability();

}  // namespace kv

#endif
