#include "netcon/RpcFramer.hpp"

#include "netcon/NetconRpcProtocol.h"

namespace kv {

unsigned rpcRequestSize(int8_t command) noexcept {
    switch (command) {
        case RPC_SOCKET: return NETCON_RPC_SIZE_SOCKET;
        case RPC_CONNECT: return NETCON_RPC_SIZE_CONNECT;
        case RPC_BIND: return NETCON_RPC_SIZE_BIND;
        case RPC_LISTEN: return NETCON_RPC_SIZE_LISTEN;
        case RPC_MAP: return NETCON_RPC_SIZE_MAP;
        case RPC_MAP_REQ: return NETCON_RPC_SIZE_MAP_REQ;
        case RPC_SOCKET_EX: return NETCON_RPC_SIZE_SOCKET_EX;
        case RPC_CONNECT_EX: return NETCON_RPC_SIZE_CONNECT_EX;
        case RPC_BIND_EX: return NETCON_RPC_SIZE_BIND_EX;
        case RPC_NAMES: return NETCON_RPC_SIZE_NAMES;
        default: return 0;
    }
}

size_t RpcFramer::requestAt(const uint8_t* p, size_t left) noexcept {
    if (left < NETCON_RPC_HEADER_SIZE) return 0;
    const unsigned size = rpcRequestSize(static_cast<int8_t>(p[NETCON_RPC_HEADER_SIZE - 1]));
    if (size == 0) return SIZE_UNKNOWN;
    return left < size ? 0 : size;
}

}  // namespace kv
