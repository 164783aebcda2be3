// What the port knows of a socket's names (RPC_NAMES): the local port it
// picked at a connect, an accepted connection's peer.
#ifndef KV_NETCON_INTERCEPT_PORTNAMES_HPP
#define KV_NETCON_INTERCEPT_PORTNAMES_HPP

#include <cstdint>

#include "netcon/NetconRpcProtocol.h"

namespace kvi {

// A socket's names as the port knows them, asked on rpc, or (rpc -1) on an
// RPC connection of its own. False (names unknown) when the port cannot
// say; a port that never answers is not asked again by this process.
bool askNames(int32_t name, int rpc, NetconRpcAddress& local, NetconRpcAddress& peer);

// The peer of an accepted connection (by the name it was mapped under);
// AF_UNSPEC when unknown.
NetconRpcAddress acceptedPeer(int32_t name);

}  // namespace kvi

#endif
