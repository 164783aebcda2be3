/*
 * Resolves lwIP's UDP, IPv6 and packet input functions by name in a library that is already
 * loaded, so a missing one fails at construction and not at its first call. The handle is neither
 * kept nor closed here: the caller must keep the library loaded for as long as these pointers are
 * used, and still owns the handle if the constructor throws.
 */
#include "netcon/LwipMoreCalls.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace kv {

namespace {

// dlsym gives an untyped address; the signature comes from the slot's declared type.
template <typename F>
void lookUp(void* handle, F& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("user-space stack lacks ") + name);
    slot = reinterpret_cast<F>(symbol);
}

}  // namespace

LwipMoreCalls::LwipMoreCalls(void* handle) {
    lookUp(handle, udp_new_ip_type, "udp_new_ip_type");
    lookUp(handle, udp_remove, "udp_remove");
    lookUp(handle, udp_bind, "udp_bind");
    lookUp(handle, udp_connect, "udp_connect");
    lookUp(handle, udp_disconnect, "udp_disconnect");
    lookUp(handle, udp_recv, "udp_recv");
    lookUp(handle, udp_sendto, "udp_sendto");
    lookUp(handle, tcp_new_ip_type, "tcp_new_ip_type");
    lookUp(handle, netif_add_ip6_address, "netif_add_ip6_address");
    lookUp(handle, netif_ip6_addr_set_state, "netif_ip6_addr_set_state");
    lookUp(handle, netif_create_ip6_linklocal_address, "netif_create_ip6_linklocal_address");
    lookUp(handle, mld6_joingroup_netif, "mld6_joingroup_netif");
    lookUp(handle, mld6_leavegroup_netif, "mld6_leavegroup_netif");
    lookUp(handle, ethip6_output, "ethip6_output");
    lookUp(handle, ip4_input, "ip4_input");
    lookUp(handle, ip6_input, "ip6_input");
}

}  // namespace kv
