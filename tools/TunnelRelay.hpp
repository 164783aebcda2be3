#ifndef KV_TOOLS_TUNNELRELAY_HPP
#define KV_TOOLS_TUNNELRELAY_HPP

// The fallback tunnel's relay (see TunnelRelay.cpp for the program): accepts
// tunnel connections, gives each a UDP socket of its own, carries framed
// packets out as datagrams to the addresses they name and frames datagrams
// coming back with their senders' addresses. Header-only, so tests and
// benchmarks can run it in a thread.
//
// What a client can make it hold is bounded, and every bound says what
// happens at it:
//  - connections: at most maxConnections, and at most perClient from one
//    client (an IPv4 address or an IPv6 /64); a connection past the share
//    is closed at once, and one past the total takes the place of the
//    oldest connection still without its hello, or is closed when there is
//    none, so silent connections cannot keep a real client out;
//  - a connection must open with the tunnel hello within helloTimeoutMs
//    and finish every frame it starts within frameTimeoutMs, or it is
//    closed; so is one that sends nothing and receives nothing for
//    idleTimeoutMs;
//  - bytes waiting to be written to a connection: at most maxPending per
//    connection and totalPending over all; datagrams past either are
//    dropped; a connection that takes nothing of what waits for it for
//    stallTimeoutMs is closed. The kernel's send buffer of a connection
//    is fixed (not grown automatically), so what a client does not read
//    waits where the relay sees and bounds it;
//  - bytes read but not yet framed: less than one frame, and a frame longer
//    than a protocol packet closes the connection.
// Packets go only where RelayDestinations allows, and only protocol
// packets (or fragments) go at all; others are counted and dropped.
//
// Threads: run() and every handler on one thread; stop() and the counters
// from any thread.

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/InetAddress.hpp"
#include "host/Phy.hpp"
#include "host/TcpTunnel.hpp"
#include "tools/RelayDestinations.hpp"
#include "wire/Packet.hpp"

namespace kv {

// Our tuning choices; nothing a peer relies on.
struct TunnelRelayLimits {
    unsigned maxConnections = 256;
    unsigned perClient = 16;
    size_t maxPending = 256u << 10;
    size_t totalPending = 16u << 20;
    uint64_t helloTimeoutMs = 10000;
    uint64_t frameTimeoutMs = 10000;
    // A quiet node still sends a HELLO to its roots every minute or so.
    uint64_t idleTimeoutMs = 180000;
    uint64_t stallTimeoutMs = 30000;
    int sendBufferBytes = 131072;  // the kernel doubles it; ample for a fallback path
    bool allowPrivate = false;
    bool allowLoopback = false;  // tests on one machine only
};

struct TunnelRelayConnection {
    PhySocket* tcp = nullptr;
    PhySocket* udp = nullptr;  // opened with the hello
    std::string clientKey;     // the client's address, or its /64
    std::string in;
    std::string out;
    uint64_t accepted = 0;
    uint64_t lastActivity = 0;  // last byte read or written
    uint64_t frameStarted = 0;  // when the incomplete frame in `in` began; 0 when none
    uint64_t outSince = 0;      // when `out` last became non-empty or was last taken from
    bool greeted = false;
};

class TunnelRelay {
public:
    // A clock in ms; the default is monotonic. Tests pass their own.
    using Clock = std::function<uint64_t()>;

    explicit TunnelRelay(const TunnelRelayLimits& limits = TunnelRelayLimits(), Clock clock = Clock())
        : limits_(limits),
          destinations_(limits.allowPrivate, limits.allowLoopback),
          clock_(clock ? std::move(clock) : Clock(monotonicMs)),
          phy_(this, true, false) {
        destinations_.readOwnAddresses();
        lastAddressRead_ = clock_();
    }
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
        while (running_.load()) {
            phy_.poll(SWEEP_INTERVAL_MS);
            sweep();
        }
    }
    // Any thread, and signal handlers.
    void stop() {
        running_.store(false);
        phy_.wake();
    }
    // Makes the loop check its timeouts now; any thread.
    void wake() { phy_.wake(); }

    // Loop thread only: replaces the own addresses read from the system.
    RelayDestinations& destinations() { return destinations_; }

    // Any thread. Relaxed: counts for reports and tests, publishing nothing.
    uint64_t droppedDatagrams() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t refusedPackets() const { return refused_.load(std::memory_order_relaxed); }
    unsigned connectionCount() const { return count_.load(std::memory_order_relaxed); }
    // Connections whose hello the loop has taken.
    unsigned greetedCount() const { return greeted_.load(std::memory_order_relaxed); }
    size_t pendingBytes() const { return pendingTotal_.load(std::memory_order_relaxed); }

    void phyOnTcpAccept(PhySocket*, void**, PhySocket* s, void** uptr, const struct sockaddr* from) {
        const std::string key = clientKey(InetAddress(from));
        auto n = perClient_.find(key);
        if (n != perClient_.end() && n->second >= limits_.perClient) {
            phy_.close(s, false);
            return;
        }
        if (connections_.size() >= limits_.maxConnections) {
            TunnelRelayConnection* silent = oldestWithoutHello();
            if (!silent) {
                phy_.close(s, false);
                return;
            }
            drop(silent);
        }
        ::setsockopt(s->descriptor, SOL_SOCKET, SO_SNDBUF, &limits_.sendBufferBytes, sizeof(int));
        TunnelRelayConnection* c = new TunnelRelayConnection();
        c->tcp = s;
        c->clientKey = key;
        c->accepted = c->lastActivity = clock_();
        *uptr = c;
        connections_.insert(c);
        ++perClient_[key];
        count_.store(unsigned(connections_.size()), std::memory_order_relaxed);
    }
    void phyOnTcpData(PhySocket*, void** uptr, void* data, unsigned long len) {
        TunnelRelayConnection* c = static_cast<TunnelRelayConnection*>(*uptr);
        if (!c) return;
        const uint64_t now = clock_();
        c->lastActivity = now;
        c->in.append(static_cast<const char*>(data), len);
        if (!c->greeted && !takeHello(c)) return;
        if (!frameLengthsFit(c->in)) {
            drop(c);
            return;
        }
        const size_t held = c->in.size();
        const TunnelRead r = readTunnelFrames(
            c->in,
            [this, c](const InetAddress& to, const uint8_t* packet, unsigned n) {
                const DatagramKind kind = classifyDatagram(packet, n);
                if ((kind != DATAGRAM_PACKET && kind != DATAGRAM_FRAGMENT) || !destinations_.allows(to)) {
                    refused_.fetch_add(1, std::memory_order_relaxed);
                    return true;
                }
                (void)::sendto(c->udp->descriptor, packet, n, 0, to.asSockaddr(), to.sockaddrLength());
                return true;
            },
            true);
        if (r == TunnelRead::MALFORMED) {
            drop(c);
            return;
        }
        // The clock of an incomplete frame restarts whenever one completes,
        // so a busy stream (which usually ends a read inside a frame) is
        // never slow; a frame that only ever grows by a trickle is.
        if (c->in.empty())
            c->frameStarted = 0;
        else if (c->in.size() < held || !c->frameStarted)
            c->frameStarted = now;
    }
    void phyOnDatagram(PhySocket*, void** uptr, const struct sockaddr* from, void* data, unsigned long len) {
        TunnelRelayConnection* c = static_cast<TunnelRelayConnection*>(*uptr);
        if (!c) return;
        const size_t frame = len + 24;  // header and the longest address
        if (c->out.size() + frame > limits_.maxPending ||
            pendingTotal_.load(std::memory_order_relaxed) + frame > limits_.totalPending) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const bool wasEmpty = c->out.empty();
        const size_t before = c->out.size();
        if (!appendTunnelPacket(c->out, InetAddress(from), data, unsigned(len))) return;
        addPending(c->out.size() - before);
        if (wasEmpty) {
            c->outSince = clock_();
            phy_.watchWritable(c->tcp, true);
        }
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
        subtractPending(size_t(n));
        c->lastActivity = c->outSince = clock_();
        if (c->out.empty()) {
            phy_.watchWritable(s, false);
            std::string().swap(c->out);  // an idle connection keeps no buffer
        }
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
    static constexpr uint64_t SWEEP_INTERVAL_MS = 250;
    static constexpr uint64_t ADDRESS_READ_INTERVAL_MS = 60000;  // interfaces change
    static constexpr unsigned HELLO_FRAME_LENGTH = 9;
    // The longest frame a tunnel client sends: an IPv6 address and the
    // longest protocol packet.
    static constexpr unsigned MAX_FRAME_PAYLOAD = 19 + PACKET_MAX_LENGTH;

    static uint64_t monotonicMs() {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    }
    // IPv4 by address, IPv6 by /64: the least one host is given.
    static std::string clientKey(const InetAddress& from) {
        const unsigned n = from.ipLength() == 16 ? 8 : from.ipLength();
        return std::string(reinterpret_cast<const char*>(from.ipBytes()), n);
    }

    TunnelRelayConnection* oldestWithoutHello() const {
        TunnelRelayConnection* oldest = nullptr;
        for (TunnelRelayConnection* c : connections_)
            if (!c->greeted && (!oldest || c->accepted < oldest->accepted)) oldest = c;
        return oldest;
    }

    // The first frame must be the tunnel hello; anything else is not a
    // tunnel client. False when the connection is gone or the hello is
    // still incomplete.
    bool takeHello(TunnelRelayConnection* c) {
        static const char HELLO_HEAD[5] = {0x17, 0x03, 0x03, 0x00, 0x04};
        const size_t n = std::min<size_t>(c->in.size(), sizeof(HELLO_HEAD));
        if (std::memcmp(c->in.data(), HELLO_HEAD, n) != 0) {
            drop(c);
            return false;
        }
        if (c->in.size() < HELLO_FRAME_LENGTH) {
            if (!c->frameStarted) c->frameStarted = clock_();
            return false;
        }
        // Any address, any port, of the family that reaches IPv4 nodes.
        const InetAddress any = InetAddress::fromIpString("0.0.0.0", 0);
        c->udp = phy_.openUdp(any.asSockaddr(), c);
        if (!c->udp) {
            drop(c);
            return false;
        }
        c->in.erase(0, HELLO_FRAME_LENGTH);
        c->greeted = true;
        greeted_.fetch_add(1, std::memory_order_relaxed);
        c->frameStarted = 0;
        return true;
    }
    // Every complete frame header in the buffer announces a frame no
    // longer than a client sends, so what waits is bounded by one frame.
    static bool frameLengthsFit(const std::string& in) {
        size_t at = 0;
        while (in.size() - at >= 5) {
            const unsigned len = (unsigned(uint8_t(in[at + 3])) << 8) | uint8_t(in[at + 4]);
            if (len > MAX_FRAME_PAYLOAD) return false;
            at += 5 + len;
            if (at > in.size()) break;
        }
        return true;
    }

    void sweep() {
        const uint64_t now = clock_();
        if (now - lastAddressRead_ >= ADDRESS_READ_INTERVAL_MS) {
            destinations_.readOwnAddresses();
            lastAddressRead_ = now;
        }
        std::vector<TunnelRelayConnection*> late;
        for (TunnelRelayConnection* c : connections_) {
            const bool noHello = !c->greeted && now - c->accepted >= limits_.helloTimeoutMs;
            const bool slowFrame = c->frameStarted && now - c->frameStarted >= limits_.frameTimeoutMs;
            const bool idle = now - c->lastActivity >= limits_.idleTimeoutMs;
            const bool stalled = !c->out.empty() && now - c->outSince >= limits_.stallTimeoutMs;
            if (noHello || slowFrame || idle || stalled) late.push_back(c);
        }
        for (TunnelRelayConnection* c : late) drop(c);
    }

    void addPending(size_t n) { pendingTotal_.store(pendingTotal_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void subtractPending(size_t n) { pendingTotal_.store(pendingTotal_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed); }

    void drop(TunnelRelayConnection* c) {
        PhySocket* tcp = c->tcp;
        forget(c);
        // Without handler calls: the connection is already forgotten.
        phy_.close(tcp, false);
    }
    void forget(TunnelRelayConnection* c) {
        if (!connections_.erase(c)) return;
        if (c->greeted) greeted_.fetch_sub(1, std::memory_order_relaxed);
        auto n = perClient_.find(c->clientKey);
        if (n != perClient_.end() && --n->second == 0) perClient_.erase(n);
        subtractPending(c->out.size());
        count_.store(unsigned(connections_.size()), std::memory_order_relaxed);
        phy_.close(c->udp, false);
        delete c;
    }

    const TunnelRelayLimits limits_;
    RelayDestinations destinations_;
    Clock clock_;
    uint64_t lastAddressRead_ = 0;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> refused_{0};
    // Written by the loop thread only, read anywhere; relaxed as the above.
    std::atomic<unsigned> count_{0};
    std::atomic<unsigned> greeted_{0};  // written by the loop's thread, read by anyone
    std::atomic<size_t> pendingTotal_{0};
    std::atomic<bool> running_{true};
    std::set<TunnelRelayConnection*> connections_;  // the loop's thread only
    std::map<std::string, unsigned> perClient_;    // connections per client key; the loop's thread only
    Phy<TunnelRelay*> phy_;
};

}  // namespace kv

#endif
