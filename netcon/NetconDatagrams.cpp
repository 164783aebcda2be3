// The datagram path of a port: messages from an application's data socket
// out through the stack's UDP, and what the stack received back into it,
// one datagram per message led by its address. Nothing here waits: a
// datagram that cannot be passed on at once is dropped and counted, as a
// full socket buffer drops it. Port's thread, stack lock held.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "netcon/DataSocket.hpp"
#include "netcon/InboundFrameFilter.hpp"
#include "netcon/LwipMoreCalls.hpp"
#include "netcon/NetconEthernetTap.hpp"
#include "netcon/NetconTrace.hpp"
#include "netcon/RpcAddress.hpp"
#include "netcon/StackGuard.hpp"

namespace kv {

namespace {

// Messages taken from one data socket per wake-up, so that one busy sender
// cannot hold the loop.
constexpr int DATAGRAMS_PER_TURN = 64;
// One message, and a byte more to see one that is too long.
constexpr size_t DATAGRAM_MESSAGE_MAX = NETCON_DATAGRAM_HEADER_SIZE + NETCON_DATAGRAM_PAYLOAD_MAX + 1;
// Pieces a received datagram may come in (the stack reassembles at most a
// few fragments); more are copied into one.
constexpr int RECEIVED_PIECES_MAX = 32;

// Sends the header and the pieces as one message without waiting.
bool passOn(PhySocket* s, const NetconRpcAddress& from, struct iovec* pieces, int count) {
    struct iovec iov[RECEIVED_PIECES_MAX + 1];
    iov[0].iov_base = const_cast<NetconRpcAddress*>(&from);
    iov[0].iov_len = sizeof(from);
    for (int i = 0; i < count; ++i) iov[i + 1] = pieces[i];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count) + 1;
    return s && s->descriptor >= 0 && ::sendmsg(s->descriptor, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

}  // namespace

void NetconEthernetTap::datagramActivity(DatagramSocket* d) {
    if (datagramBuffer_.size() < DATAGRAM_MESSAGE_MAX) datagramBuffer_.resize(DATAGRAM_MESSAGE_MAX);
    for (int i = 0; i < DATAGRAMS_PER_TURN; ++i) {
        struct iovec iov = {datagramBuffer_.data(), datagramBuffer_.size()};
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(d->dataSock->descriptor, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            closeDatagram(d);
            return;
        }
        if (n == 0) {
            // An empty message reads like the end of the stream: only the
            // hang-up tells them apart.
            if (applicationHungUp(d->dataSock)) {
                closeDatagram(d);
                return;
            }
            datagramsDropped_.fetch_add(1);
            continue;
        }
        const size_t size = static_cast<size_t>(n);
        if ((msg.msg_flags & MSG_TRUNC) || size < NETCON_DATAGRAM_HEADER_SIZE ||
            size - NETCON_DATAGRAM_HEADER_SIZE > NETCON_DATAGRAM_PAYLOAD_MAX) {
            netconTrace(2, " datagram of %zd bytes from the application is not one, dropped\n", n);
            datagramsDropped_.fetch_add(1);
            continue;
        }
        NetconRpcAddress to;
        std::memcpy(&to, datagramBuffer_.data(), sizeof(to));
        sendDatagram(d, to, datagramBuffer_.data() + NETCON_DATAGRAM_HEADER_SIZE, size - NETCON_DATAGRAM_HEADER_SIZE);
        if (!d->dataSock) return;
    }
}

void NetconEthernetTap::sendDatagram(DatagramSocket* d, const NetconRpcAddress& to, const uint8_t* payload,
                                     size_t len) {
    ip_addr_t ip;
    uint16_t port;
    if (to.family == AF_UNSPEC) {
        if (!(d->pcb->flags & UDP_FLAGS_CONNECTED)) {
            datagramsDropped_.fetch_add(1);  // no peer to send to
            return;
        }
        ip = d->pcb->remote_ip;
        port = d->pcb->remote_port;
    } else {
        if (!stackAddressOf(to, ip) || (d->family == AF_INET && IP_IS_V6_VAL(ip))) {
            datagramsDropped_.fetch_add(1);
            return;
        }
        port = static_cast<uint16_t>((to.port_be >> 8) | (to.port_be << 8));
    }
    if (port == 0) {
        datagramsDropped_.fetch_add(1);
        return;
    }
    // Never into the stack's loopback path: it needs the thread the port
    // does not run.
    const uint32_t own = iface_.ownAddress();
    if (IP_IS_V4_VAL(ip) ? isThisHost(ip4Number(ip), own) : (isLoopbackOrAny6(ip) || iface_.isOwnAddress(ip))) {
        deliverLocally(d, ip, port, payload, len);
        return;
    }
    if (IP_IS_V4_VAL(ip) && !broadcastEnabled_.load()) {
        const uint32_t dest = ip4Number(ip);
        const unsigned bits = iface_.address() ? iface_.address().netmaskBits() : 32;
        const uint32_t hostMask = bits >= 32 ? 0 : (0xffffffffu >> bits);
        if (dest == 0xffffffffu || (hostMask != 0 && own != 0 && dest == (own | hostMask))) {
            datagramsDropped_.fetch_add(1);  // this network does not carry broadcast
            return;
        }
    }
    struct pbuf* p = iface_.stack().pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(len), PBUF_RAM);
    if (!p) {
        datagramsDropped_.fetch_add(1);
        return;
    }
    if (len) std::memcpy(p->payload, payload, len);  // one piece: allocated from the heap whole
    const err_t err = moreCalls().udp_sendto(d->pcb, p, &ip, port);
    iface_.stack().pbuf_free(p);
    if (err != ERR_OK) {
        netconTrace(2, " sendDatagram(): the stack refused it (err = %d)\n", err);
        datagramsDropped_.fetch_add(1);
    }
}

void NetconEthernetTap::deliverLocally(DatagramSocket* from, const ip_addr_t& to, uint16_t port,
                                       const uint8_t* payload, size_t len) {
    // The sender needs a port of its own to be answered on.
    if (from->pcb->local_port == 0 && moreCalls().udp_bind(from->pcb, &from->pcb->local_ip, 0) != ERR_OK) {
        datagramsDropped_.fetch_add(1);
        return;
    }
    // Seen from the receiver, the datagram comes from the address it was
    // sent to: loopback stays loopback, the own address stays the own.
    ip_addr_t source = to;
    if (IP_IS_V4_VAL(to) && ip4Number(to) == 0 && iface_.ownAddress() != 0) IP_ADDR4(&source, 127, 0, 0, 1);
    DatagramSocket* target = nullptr;
    for (const auto& k : datagrams_) {
        const struct udp_pcb* pcb = k->pcb;
        if (!pcb || pcb->local_port != port || !k->dataSock) continue;
        if (IP_IS_V6_VAL(to) && k->family != AF_INET6) continue;
        const bool anyLocal = IP_IS_ANY_TYPE_VAL(pcb->local_ip) ||
                              (IP_IS_V4_VAL(pcb->local_ip) && ip4Number(pcb->local_ip) == 0) ||
                              (IP_IS_V6_VAL(pcb->local_ip) && ip6_addr_isany(ip_2_ip6(&pcb->local_ip)));
        if (!anyLocal && !ip_addr_cmp(&pcb->local_ip, &to)) continue;
        // A connected socket takes only its peer's datagrams, and takes
        // them before an unconnected one sharing its port.
        if (!(pcb->flags & UDP_FLAGS_CONNECTED)) {
            if (!target) target = k.get();
            continue;
        }
        if (pcb->remote_port != from->pcb->local_port || !ip_addr_cmp(&pcb->remote_ip, &source)) continue;
        target = k.get();
        break;
    }
    struct iovec piece = {const_cast<uint8_t*>(payload), len};
    if (!target || !passOn(target->dataSock, rpcAddressOf(source, from->pcb->local_port, target->family), &piece, 1))
        datagramsDropped_.fetch_add(1);
}

void NetconEthernetTap::udpReceived(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    DatagramSocket* d = static_cast<DatagramSocket*>(arg);
    if (!p) return;
    NetconEthernetTap* tap = d ? d->tap : nullptr;
    if (!tap || !d->dataSock || !addr) {
        if (tap) tap->iface_.stack().pbuf_free(p);
        return;
    }
    struct iovec pieces[RECEIVED_PIECES_MAX];
    int count = 0;
    std::vector<uint8_t> joined;
    for (struct pbuf* q = p; q; q = q->next) {
        if (count == RECEIVED_PIECES_MAX) {
            joined.reserve(p->tot_len);
            for (struct pbuf* r = p; r; r = r->next)
                joined.insert(joined.end(), static_cast<uint8_t*>(r->payload), static_cast<uint8_t*>(r->payload) + r->len);
            pieces[0] = {joined.data(), joined.size()};
            count = 1;
            break;
        }
        pieces[count++] = {q->payload, q->len};
        if (q->tot_len == q->len) break;  // the last piece of this datagram
    }
    if (!passOn(d->dataSock, rpcAddressOf(*addr, port, d->family), pieces, count))
        tap->datagramsDropped_.fetch_add(1);  // the application is behind: as a full socket buffer
    tap->iface_.stack().pbuf_free(p);
}

}  // namespace kv
