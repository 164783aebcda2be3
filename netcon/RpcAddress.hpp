#ifndef KV_NETCON_RPCADDRESS_HPP
#define KV_NETCON_RPCADDRESS_HPP

// Private to netcon/: addresses between the RPC's form and the stack's.
#include "netcon/LwipStack.hpp"
#include "netcon/NetconRpcProtocol.h"

namespace kv {

// The stack's "any address" of a socket family: IPv4 only for AF_INET,
// either family for AF_INET6 (a dual-stack socket).
ip_addr_t anyAddressOf(int socketFamily) noexcept;

// The address in a, IPv4-mapped IPv6 as IPv4. False for AF_UNSPEC or an
// unknown family.
bool stackAddressOf(const NetconRpcAddress& a, ip_addr_t& out) noexcept;

// The RPC form of an address and port (host order); the stack's "any" of
// either family is the socket family's zero address.
NetconRpcAddress rpcAddressOf(const ip_addr_t& ip, uint16_t port, int socketFamily) noexcept;

// ::1 or :: (this host, whatever the interface).
bool isLoopbackOrAny6(const ip_addr_t& ip) noexcept;

// An IPv4 address as one number, first byte most significant.
uint32_t ip4Number(const ip_addr_t& ip) noexcept;

}  // namespace kv

#endif
