#ifndef KV_NETCON_NETWORKPORTFACTORY_HPP
#define KV_NETCON_NETWORKPORTFACTORY_HPP

#include <cstdint>
#include <string>

#include "host/ServiceHostPort.hpp"

namespace kv {

// The service's port factory: the kind the network's local setting asks for
// (see configuredPortKind), by default the user-space port. A device port without CAP_NET_ADMIN is refused
// with an error that says so, rather than quietly made a user-space port.
HostPort* makeNetworkPort(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                          PortFrameHandler handler, void* handlerArg);

}  // namespace kv

#endif
