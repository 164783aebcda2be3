/*
 * Builds link and address messages and exchanges them with the kernel over one routing socket held
 * for the object's life. The public setters go through setLink or changeAddress, which fill the
 * fixed part of a zeroed message, append attributes and pass it to request. That numbers the
 * message, sends it and blocks until the answer with the same number arrives, turning a kernel
 * error into an exception. Socket and sequence counter are shared by all calls, so one request
 * must finish before the next starts.
 */
#include "netcon/Netlink.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kv {

namespace {

// Large enough for any one request made here and its acknowledgement
// (which echoes the request).
constexpr unsigned NETLINK_MESSAGE_BYTES = 512;

struct Message {
    nlmsghdr header;
    char body[NETLINK_MESSAGE_BYTES - sizeof(nlmsghdr)];
};

// Uses nlmsg_len as the write position, so the caller must first set it to cover the fixed part. A
// MAC address appended at 32 gets rta_len 10 (4 of header, 6 of data), but the message grows by
// the padded 12 to 44, which keeps the next attribute aligned.
void appendAttribute(Message& m, unsigned short type, const void* data, unsigned length) {
    const unsigned at = NLMSG_ALIGN(m.header.nlmsg_len);
    const unsigned total = RTA_LENGTH(length);
    // Checked before anything is written, so an oversized attribute leaves the message as it was.
    if (at + RTA_ALIGN(total) > sizeof(Message)) throw std::length_error("netlink request too long");
    rtattr* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&m) + at);
    a->rta_type = type;
    a->rta_len = (unsigned short)total;
    std::memcpy(RTA_DATA(a), data, length);
    m.header.nlmsg_len = at + RTA_ALIGN(total);
}

std::string failure(const char* what, int error) {
    return std::string("netlink: cannot ") + what + ": " + std::strerror(error);
}

}  // namespace

Netlink::Netlink() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) throw std::runtime_error(failure("open a routing socket", errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        // Saved first because close may overwrite errno, and the bind error is the one to report.
        const int e = errno;
        close(fd_);
        throw std::runtime_error(failure("bind a routing socket", e));
    }
}

Netlink::~Netlink() {
    if (fd_ >= 0) close(fd_);
}

void Netlink::request(void* message, unsigned length, const char* what) {
    nlmsghdr* h = static_cast<nlmsghdr*>(message);
    // Added to the flags already there, so the create and replace flags of changeAddress survive.
    // Without NLM_F_ACK the kernel would stay silent on success and the loop below would wait
    // forever.
    h->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) != ssize_t(length))
        throw std::runtime_error(failure(what, errno));
    // Answers to other sequence numbers cannot arrive (one request at a
    // time, no multicast groups joined), but a stale one is skipped anyway.
    for (;;) {
        alignas(nlmsghdr) char answer[NETLINK_MESSAGE_BYTES * 2];
        const ssize_t got = recv(fd_, answer, sizeof(answer), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(failure(what, errno));
        }
        unsigned left = unsigned(got);
        for (nlmsghdr* a = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(a, left); a = NLMSG_NEXT(a, left)) {
            if (a->nlmsg_seq != sequence_ || a->nlmsg_type != NLMSG_ERROR) continue;
            if (a->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) throw std::runtime_error(failure(what, EPROTO));
            // The kernel answers with a negated errno, and an acknowledgement is the same message
            // with error 0. A refusal of -EPERM is therefore negated back before it is turned into
            // text.
            const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(a))->error;
            if (error != 0) throw std::runtime_error(failure(what, -error));
            return;
        }
    }
}

// The kernel alters just the flag bits named in change. The MTU and MAC setters pass 0 for both
// flags and change, which leaves the up or down state alone; an mtu of 0 or a null mac leaves that
// attribute out.
void Netlink::setLink(int ifindex, unsigned flags, unsigned change, unsigned mtu, const uint8_t* mac,
                      const char* what) {
    Message m{};
    m.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    m.header.nlmsg_type = RTM_NEWLINK;
    ifinfomsg* info = static_cast<ifinfomsg*>(NLMSG_DATA(&m.header));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = ifindex;
    info->ifi_flags = flags;
    info->ifi_change = change;
    if (mtu) appendAttribute(m, IFLA_MTU, &mtu, sizeof(mtu));
    if (mac) appendAttribute(m, IFLA_ADDRESS, mac, 6);
    request(&m, m.header.nlmsg_len, what);
}

void Netlink::setLinkUp(int ifindex, bool up) {
    setLink(ifindex, up ? IFF_UP : 0, IFF_UP, 0, nullptr, up ? "bring the device up" : "bring the device down");
}

void Netlink::setMtu(int ifindex, unsigned mtu) { setLink(ifindex, 0, 0, mtu, nullptr, "set the device's MTU"); }

void Netlink::setMac(int ifindex, uint64_t mac) {
    uint8_t bytes[6];
    // Most significant byte first, as on the wire: 0x0a1b2c3d4e5f gives 0a at shift 40 and 5f at
    // shift 0.
    for (int i = 0; i < 6; ++i) bytes[i] = uint8_t(mac >> (40 - 8 * i));
    setLink(ifindex, 0, 0, 0, bytes, "set the device's MAC address");
}

void Netlink::changeAddress(int ifindex, const InetAddress& address, bool add) {
    const char* what = add ? "add an address to the device" : "remove an address from the device";
    if (address.isNil()) throw std::runtime_error(failure(what, EAFNOSUPPORT));
    const unsigned maxBits = address.ipLength() * 8;
    // Must come before the cast to unsigned char below, which would turn a prefix length of 256
    // into 0. A 4-byte address allows up to 32 bits, a 16-byte one up to 128.
    if (address.prefixLength() > maxBits) throw std::runtime_error(failure(what, EINVAL));
    Message m{};
    m.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    m.header.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
    // With these flags, adding an address the device already has updates it instead of failing
    // with EEXIST.
    if (add) m.header.nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    ifaddrmsg* a = static_cast<ifaddrmsg*>(NLMSG_DATA(&m.header));
    a->ifa_family = (unsigned char)address.family();
    a->ifa_prefixlen = (unsigned char)address.prefixLength();
    a->ifa_scope = RT_SCOPE_UNIVERSE;
    a->ifa_index = unsigned(ifindex);
    // No duplicate address detection: the network's controller hands out
    // unique addresses, and waiting for it would delay the first packets.
    if (address.isV6()) a->ifa_flags = IFA_F_NODAD;
    // Both attributes carry the same address: on a broadcast device such as Ethernet they are
    // equal, while a differing IFA_ADDRESS would name the far end of a point-to-point link.
    appendAttribute(m, IFA_LOCAL, address.ipBytes(), address.ipLength());
    appendAttribute(m, IFA_ADDRESS, address.ipBytes(), address.ipLength());
    request(&m, m.header.nlmsg_len, what);
}

void Netlink::addAddress(int ifindex, const InetAddress& address) { changeAddress(ifindex, address, true); }

void Netlink::removeAddress(int ifindex, const InetAddress& address) { changeAddress(ifindex, address, false); }

}  // namespace kv
