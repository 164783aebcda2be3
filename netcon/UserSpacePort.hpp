#ifndef KV_NETCON_USERSPACEPORT_HPP
#define KV_NETCON_USERSPACEPORT_HPP

#include <cstdint>
#include <string>

#include "host/ServiceHostPort.hpp"

namespace kv {

// The service host's port factory: one user-space stack port per joined
// network (see NetconEthernetTap). Throws std::runtime_error with the
// reason when the port cannot be made (no stack copy left, RPC path held by
// someone else, no listener).
HostPort* makeUserSpacePort(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                            PortFrameHandler handler, void* handlerArg);

}  // namespace kv

#endif
