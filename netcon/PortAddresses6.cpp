// The IPv6 addresses the network assigns, on the port's interface: each
// one usable at once (the network hands every member its own, so there is
// no duplicate to detect), with its solicited-node group joined so that
// neighbour solicitations for it reach the stack, and a link-local address
// beside them as neighbour discovery needs.
#include <algorithm>
#include <cstring>

#include "core/Mutex.hpp"
#include "netcon/LwipMoreCalls.hpp"
#include "netcon/PortInterface.hpp"
#include "netcon/NetconTrace.hpp"

namespace kv {

namespace {

ip6_addr_t stackAddress6(const uint8_t* b) {
    ip6_addr_t a;
    std::memset(&a, 0, sizeof(a));
    std::memcpy(a.addr, b, 16);
    return a;
}

ip6_addr_t solicitedNodeGroup(const ip6_addr_t& a) {
    uint8_t g[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0, 0, 0};
    std::memcpy(g + 13, reinterpret_cast<const uint8_t*>(a.addr) + 13, 3);
    return stackAddress6(g);
}

}  // namespace

void PortInterface::wantAddress6(const InetAddress& address, bool wanted) {
    {
        Mutex::Lock s(stack_->lock);
        const auto it = std::find(wanted6_.begin(), wanted6_.end(), address);
        if (wanted && it == wanted6_.end()) wanted6_.push_back(address);
        if (!wanted && it != wanted6_.end()) wanted6_.erase(it);
        addresses6Changed_ = true;
    }
    wake_();
}

void PortInterface::syncAddresses6() {
    if (!netifRegistered_ || !addresses6Changed_) return;
    addresses6Changed_ = false;
    LwipMoreCalls& calls = moreCalls();
    struct netif* n = netif_.get();
    if (!ip6Started_ && !wanted6_.empty()) {
        n->output_ip6 = calls.ethip6_output;
        // Larger datagrams are cut to the interface's size (0 would send
        // them whole, and the port takes no frame that large).
        n->mtu6 = n->mtu;
        n->flags |= NETIF_FLAG_MLD6;
        calls.netif_create_ip6_linklocal_address(n, 1);
        calls.netif_ip6_addr_set_state(n, 0, IP6_ADDR_PREFERRED);
        const ip6_addr_t group = solicitedNodeGroup(*netif_ip6_addr(n, 0));
        calls.mld6_joingroup_netif(n, &group);
        ip6Started_ = true;
    }
    for (const InetAddress& had : netifAddresses6_) {
        if (std::find(wanted6_.begin(), wanted6_.end(), had) != wanted6_.end()) continue;
        const ip6_addr_t a = stackAddress6(had.ipBytes());
        for (s8_t i = 1; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
            if (ip6_addr_isinvalid(netif_ip6_addr_state(n, i)) ||
                std::memcmp(netif_ip6_addr(n, i)->addr, a.addr, 16) != 0)
                continue;
            calls.netif_ip6_addr_set_state(n, i, IP6_ADDR_INVALID);
            const ip6_addr_t group = solicitedNodeGroup(a);
            calls.mld6_leavegroup_netif(n, &group);
        }
    }
    std::vector<InetAddress> now;
    for (const InetAddress& want : wanted6_) {
        if (std::find(netifAddresses6_.begin(), netifAddresses6_.end(), want) != netifAddresses6_.end()) {
            now.push_back(want);
            continue;
        }
        const ip6_addr_t a = stackAddress6(want.ipBytes());
        s8_t slot = -1;
        if (calls.netif_add_ip6_address(n, &a, &slot) != ERR_OK || slot < 0) {
            netconTrace(1, "the interface holds no more IPv6 addresses; %s not used\n", want.toString().c_str());
            continue;
        }
        calls.netif_ip6_addr_set_state(n, slot, IP6_ADDR_PREFERRED);
        const ip6_addr_t group = solicitedNodeGroup(a);
        calls.mld6_joingroup_netif(n, &group);
        now.push_back(want);
    }
    netifAddresses6_.swap(now);
    ownSources6_.clear();
    for (s8_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
        if (ip6_addr_isinvalid(netif_ip6_addr_state(n, i))) continue;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(netif_ip6_addr(n, i)->addr);
        ownSources6_.insert(ownSources6_.end(), b, b + 16);
    }
}

}  // namespace kv
