#ifndef KV_TOOLS_RELAYDESTINATIONS_HPP
#define KV_TOOLS_RELAYDESTINATIONS_HPP

// Where the fallback relay may send a client's packets. A relay runs on
// someone's host inside someone's network: it must not become a way into
// either. Refused always: the host's own addresses and its interfaces'
// broadcast addresses, unspecified, link-local and multicast addresses,
// and port 0. Refused unless allowed: private and shared ranges (10/8,
// 172.16/12, 192.168/16, 100.64/10, fc00::/7), and loopback, which only
// tests on one machine allow.
//
// Not thread-safe: the relay's loop thread owns it.

#include <ifaddrs.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/InetAddress.hpp"

namespace kv {

class RelayDestinations {
public:
    RelayDestinations(bool allowPrivate, bool allowLoopback)
        : allowPrivate_(allowPrivate), allowLoopback_(allowLoopback) {}

    // Replaces the host's own addresses (ports are ignored). Loopback ones
    // are governed by allowLoopback instead.
    void setOwnAddresses(std::vector<InetAddress> own) {
        for (InetAddress& a : own) a.setPort(0);
        own_ = std::move(own);
    }
    // Reads the interfaces' addresses and broadcast addresses; keeps the
    // previous list when they cannot be read.
    void readOwnAddresses() {
        struct ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return;
        std::vector<InetAddress> own;
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            for (const struct sockaddr* sa : {static_cast<const struct sockaddr*>(i->ifa_addr),
                                              static_cast<const struct sockaddr*>(i->ifa_broadaddr)}) {
                if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
                InetAddress a;
                a.set(sa);
                if (a) own.push_back(a);
            }
        }
        ::freeifaddrs(list);
        setOwnAddresses(std::move(own));
    }

    bool allows(const InetAddress& to) const {
        if (to.port() == 0) return false;
        switch (to.addressScope()) {
            case IP_SCOPE_NONE:
            case IP_SCOPE_LINK_LOCAL:
            case IP_SCOPE_MULTICAST:
                return false;
            case IP_SCOPE_LOOPBACK:
                return allowLoopback_;
            case IP_SCOPE_PRIVATE:
            case IP_SCOPE_SHARED:
                if (!allowPrivate_) return false;
                break;
            default:
                break;
        }
        return !isOwn(to);
    }

private:
    bool isOwn(const InetAddress& to) const {
        const unsigned n = to.ipLength();
        return std::any_of(own_.begin(), own_.end(), [&](const InetAddress& a) {
            return a.ipLength() == n && std::memcmp(a.ipBytes(), to.ipBytes(), n) == 0;
        });
    }

    const bool allowPrivate_;
    const bool allowLoopback_;
    std::vector<InetAddress> own_;
};

}  // namespace kv

#endif
