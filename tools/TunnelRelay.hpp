#ifndef KV_TOOLS_TUNNELRELAY_HPP
#define KV_TOOLS_TUNNELRELAY_HPP

// The fallback tunnel's relay (see TunnelRelay.cpp for the program): accepts
// tunnel connections, gives each a UDP socket of its own, carries framed
// packets out as datagrams to the addresses they name and frames datagrams
// coming back with their senders' addresses. Header-only, so benchmarks can
// run it in a thread.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>

#include "core/InetAddress.hpp"
#include "host/Phy.hpp"
#include "host/TcpTunnel.hpp"

namespace kv {

struct TunnelRelayConnection {
    PhySocket* tcp = nullptr;
    PhySocket* udp = nullptr;
    std::string in;
    std::string out;
};

inline bool isRelayable(const InetAddress& to, bool allowLoopback) {
    if (allowLoopback && to.addressScope() == IP_SCOPE_LOOPBACK) return to.port() != 0;
    switch (to.addressScope()) {
        case IP_SCOPE_NONE:
        case IP_SCOPE_LOOPBACK:
        case IP_SCOPE_LINK_LOCAL:
        case IP_SCOPE_MULTICAST:
            return false;
        default:
            return to.port() != 0;
    }
}

// The relay's event loop; one thread runs run() until stop().
class TunnelRelay {
public:
    // maxPending: frames waiting for one slow connection, in bytes; past it
    // datagrams for that connection are dropped.
    explicit TunnelRelay(unsigned maxConnections, bool allowLoopback = false,
                         size_t maxPending = TUNNEL_MAX_PENDING_BYTES)
        : maxConnections_(maxConnections), allowLoopback_(allowLoopback), maxPending_(maxPending),
          phy_(this, true, false) {}
    ~TunnelRelay() {
        while (!connections_.empty()) drop(*connections_.begin());
    }

    // The port listened on (a random one for port 0), or 0 on failure.
    unsigned listen(const InetAddress& at) {
        PhySocket* s = phy_.openTcpListener(at.asSockaddr(), nullptr);
        if (!s) return 0;
        struct sockaddr_storage bound = {};
        socklen_t len = sizeof(bound);
        if (::getsockname(s->descriptor, reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) return 0;
        return InetAddress(bound).port();
    }
    void run() {
        while (running_.load()) phy_.poll(1000);
    }
    // Any thread, and signal handlers.
    // Datagrams dropped at the pending bound so far; any thread. Relaxed:
    // a count for reports and tests, publishing nothing else.
    uint64_t droppedDatagrams() const { return dropped_.load(std::memory_order_relaxed); }
    void stop() {
        running_.store(false);
        phy_.wake();
    }

    void phyOnTcpAccept(PhySocket*, void**, PhySocket* s, void** uptr, const struct sockaddr*) {
        if (connections_.size() >= maxConnections_) {
            phy_.close(s, false);
            return;
        }
        TunnelRelayConnection* c = new TunnelRelayConnection();
        c->tcp = s;
        // Any address, any port, of the family that reaches IPv4 nodes.
        const InetAddress any = InetAddress::fromIpString("0.0.0.0", 0);
        c->udp = phy_.openUdp(any.asSockaddr(), c);
        if (!c->udp) {
            delete c;
            phy_.close(s, false);
            return;
        }
        *uptr = c;
        connections_.insert(c);
    }
    void phyOnTcpData(PhySocket*, void** uptr, void* data, unsigned long len) {
        TunnelRelayConnection* c = static_cast<TunnelRelayConnection*>(*uptr);
        if (!c) return;
        c->in.append(static_cast<const char*>(data), len);
        const TunnelRead r = readTunnelFrames(
            c->in,
            [this, c](const InetAddress& to, const uint8_t* packet, unsigned n) {
                if (isRelayable(to, allowLoopback_)) (void)::sendto(c->udp->descriptor, packet, n, 0, to.asSockaddr(), to.sockaddrLength());
                return true;
            },
            true);
        if (r == TunnelRead::MALFORMED) drop(c);
    }
    void phyOnDatagram(PhySocket*, void** uptr, const struct sockaddr* from, void* data, unsigned long len) {
        TunnelRelayConnection* c = static_cast<TunnelRelayConnection*>(*uptr);
        if (!c) return;
        if (c->out.size() >= maxPending_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const bool wasEmpty = c->out.empty();
        if (appendTunnelPacket(c->out, InetAddress(from), data, unsigned(len)) && wasEmpty)
            phy_.watchWritable(c->tcp, true);
    }
    void phyOnTcpWritable(PhySocket* s, void** uptr) {
        TunnelRelayConnection* c = static_cast<TunnelRelayConnection*>(*uptr);
        if (!c) return;
        if (c->out.empty()) {
            phy_.watchWritable(s, false);
            return;
        }
        const ssize_t n = ::send(s->descriptor, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) drop(c);
            return;
        }
        c->out.erase(0, size_t(n));
        if (c->out.empty()) phy_.watchWritable(s, false);
    }
    void phyOnTcpClose(PhySocket*, void** uptr) {
        TunnelRelayConnection* c = static_cast<TunnelRelayConnection*>(*uptr);
        *uptr = nullptr;
        if (c) forget(c);
    }
    void phyOnTcpConnect(PhySocket*, void**, bool) {}
    void phyOnFileDescriptorActivity(PhySocket*, void**, bool, bool) {}
    void phyOnUnixAccept(PhySocket*, void**, PhySocket*, void**) {}
    void phyOnUnixClose(PhySocket*, void**) {}
    void phyOnUnixData(PhySocket*, void**, void*, unsigned long) {}

private:
    void drop(TunnelRelayConnection* c) {
        PhySocket* tcp = c->tcp;
        forget(c);
        // Without handler calls: the connection is already forgotten.
        phy_.close(tcp, false);
    }
    void forget(TunnelRelayConnection* c) {
        if (!connections_.erase(c)) return;
        phy_.close(c->udp, false);
        delete c;
    }

    const unsigned maxConnections_;
    const bool allowLoopback_;
    const size_t maxPending_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> running_{true};
    std::set<TunnelRelayConnection*> connections_;  // the loop's thread only
    Phy<TunnelRelay*> phy_;
};

}  // namespace kv

#endif
