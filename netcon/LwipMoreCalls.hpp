#ifndef KV_NETCON_LWIPMORECALLS_HPP
#define KV_NETCON_LWIPMORECALLS_HPP

// Private to netcon/: the stack's UDP and IPv6 entry points, looked up in a
// copy already loaded by LwipStack (same handle, same lock and thread rules).
#include "netcon/LwipStack.hpp"

#include "lwip/ethip6.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/mld6.h"
#include "lwip/udp.h"

namespace kv {

struct LwipMoreCalls {
    // Throws std::runtime_error naming an entry point the copy lacks.
    explicit LwipMoreCalls(void* handle);

    decltype(&::udp_new_ip_type) udp_new_ip_type = nullptr;
    decltype(&::udp_remove) udp_remove = nullptr;
    decltype(&::udp_bind) udp_bind = nullptr;
    decltype(&::udp_connect) udp_connect = nullptr;
    decltype(&::udp_disconnect) udp_disconnect = nullptr;
    decltype(&::udp_recv) udp_recv = nullptr;
    decltype(&::udp_sendto) udp_sendto = nullptr;
    decltype(&::tcp_new_ip_type) tcp_new_ip_type = nullptr;
    decltype(&::netif_add_ip6_address) netif_add_ip6_address = nullptr;
    decltype(&::netif_ip6_addr_set_state) netif_ip6_addr_set_state = nullptr;
    decltype(&::netif_create_ip6_linklocal_address) netif_create_ip6_linklocal_address = nullptr;
    decltype(&::mld6_joingroup_netif) mld6_joingroup_netif = nullptr;
    decltype(&::mld6_leavegroup_netif) mld6_leavegroup_netif = nullptr;
    decltype(&::ethip6_output) ethip6_output = nullptr;
    decltype(&::ip4_input) ip4_input = nullptr;
    decltype(&::ip6_input) ip6_input = nullptr;
};

}  // namespace kv

#endif
