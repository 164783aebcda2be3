#ifndef KV_NETCON_NETLINK_HPP
#define KV_NETCON_NETLINK_HPP

#include <cstdint>
#include <string>

#include "core/InetAddress.hpp"

namespace kv {

// The few routing-socket requests a kernel device port needs, each sent and
// acknowledged before it returns. Failures throw std::runtime_error with
// the request and the kernel's reason, so a port error names what failed.
// One object per port; not shared between threads.
class Netlink {
public:
    Netlink();
    ~Netlink();
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    void setLinkUp(int ifindex, bool up);
    void setMtu(int ifindex, unsigned mtu);
    void setMac(int ifindex, uint64_t mac);
    // The address's port field is its prefix length (as assigned addresses
    // carry it); the kernel adds the connected route itself.
    void addAddress(int ifindex, const InetAddress& address);
    void removeAddress(int ifindex, const InetAddress& address);

private:
    void setLink(int ifindex, unsigned flags, unsigned change, unsigned mtu, const uint8_t* mac, const char* what);
    void changeAddress(int ifindex, const InetAddress& address, bool add);
    // Sends one request and waits for its acknowledgement.
    void request(void* message, unsigned length, const char* what);

    int fd_ = -1;
    uint32_t sequence_ = 0;
};

}  // namespace kv

#endif
