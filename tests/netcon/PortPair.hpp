#ifndef KV_TESTS_NETCON_PORTPAIR_HPP
#define KV_TESTS_NETCON_PORTPAIR_HPP

// Two user-space stack ports in one process wired back to back: each one's
// frame handler puts the frame into the other. No engine, no network.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "netcon/NetconEthernetTap.hpp"

namespace kv {
namespace test {

// A network id no other test process uses, so RPC paths never collide.
inline uint64_t uniqueNetworkId() {
    static std::atomic<unsigned> counter{0};
    return 0xfe00000000000000ULL | (uint64_t(::getpid()) << 20) | (counter.fetch_add(1) & 0xfffff);
}

struct PortLink {
    Mutex lock;  // guards peer
    NetconEthernetTap* peer = nullptr;
    std::atomic<unsigned long> frames{0};
    std::atomic<unsigned> largestFrame{0};  // payload bytes, Ethernet header excluded
    // TCP payload bytes sent again (at or below the furthest byte already
    // sent); the wire is lossless, so only a stack that dropped what it had
    // received, or a timer gone off early, makes any.
    std::atomic<unsigned long> resentBytes{0};
    std::atomic<unsigned long> syns{0};  // TCP segments with SYN and without ACK
    uint32_t furthestSent = 0;  // guarded by lock
    bool anySent = false;       // guarded by lock

    // Caller holds lock. One stream per link in the tests that read it.
    void noteTcp(unsigned etherType, const uint8_t* p, unsigned len) {
        if (etherType != 0x0800 || len < 20 || p[9] != 6) return;
        const unsigned ipHeader = (p[0] & 0x0fu) * 4, total = (unsigned(p[2]) << 8) | p[3];
        if (total > len || total < ipHeader + 20) return;
        const uint8_t* t = p + ipHeader;
        if ((t[13] & 0x12) == 0x02) syns.fetch_add(1, std::memory_order_relaxed);
        const unsigned tcpHeader = (t[12] >> 4) * 4;
        if (total < ipHeader + tcpHeader) return;
        const unsigned payload = total - ipHeader - tcpHeader;
        if (!payload) return;
        const uint32_t seq = (uint32_t(t[4]) << 24) | (uint32_t(t[5]) << 16) | (uint32_t(t[6]) << 8) | t[7];
        const uint32_t end = seq + payload;
        if (anySent && int32_t(end - furthestSent) <= 0) {
            resentBytes.fetch_add(payload, std::memory_order_relaxed);
            return;
        }
        if (anySent && int32_t(seq - furthestSent) < 0) resentBytes.fetch_add(furthestSent - seq);
        furthestSent = end;
        anySent = true;
    }

    static void forward(void* arg, uint64_t, uint64_t source, uint64_t dest, unsigned etherType, unsigned,
                        const void* data, unsigned len) {
        PortLink* link = static_cast<PortLink*>(arg);
        link->frames.fetch_add(1, std::memory_order_relaxed);
        unsigned largest = link->largestFrame.load();
        while (len > largest && !link->largestFrame.compare_exchange_weak(largest, len)) {
        }
        Mutex::Lock l(link->lock);
        link->noteTcp(etherType, static_cast<const uint8_t*>(data), len);
        if (link->peer) link->peer->put(source, dest, etherType, data, len);
    }
    void cut() {
        Mutex::Lock l(lock);
        peer = nullptr;
    }
};

class PortPair {
public:
    // Addresses 10.<k>.<j>.1 and .2 on a /24, derived from the ids.
    PortPair() : nwidA_(uniqueNetworkId()), nwidB_(uniqueNetworkId()) {
        const unsigned k = unsigned(nwidA_ >> 8) & 0xff, j = unsigned(nwidA_) & 0xff;
        char text[32];
        std::snprintf(text, sizeof(text), "10.%u.%u.1", k, j);
        ipA_ = text;
        std::snprintf(text, sizeof(text), "10.%u.%u.2", k, j);
        ipB_ = text;
        a_.reset(new NetconEthernetTap("", 0x02aa00000001ULL, 2800, nwidA_, &PortLink::forward, &toB_));
        b_.reset(new NetconEthernetTap("", 0x02bb00000002ULL, 2800, nwidB_, &PortLink::forward, &toA_));
        {
            Mutex::Lock l(toB_.lock);
            toB_.peer = b_.get();
        }
        {
            Mutex::Lock l(toA_.lock);
            toA_.peer = a_.get();
        }
        a_->assignAddress(InetAddress::fromString(ipA_ + "/24"));
        b_->assignAddress(InetAddress::fromString(ipB_ + "/24"));
    }
    ~PortPair() {
        toA_.cut();
        toB_.cut();
        a_.reset();
        b_.reset();
    }
    NetconEthernetTap& a() { return *a_; }
    NetconEthernetTap& b() { return *b_; }
    uint64_t nwidA() const { return nwidA_; }
    uint64_t nwidB() const { return nwidB_; }
    const std::string& ipA() const { return ipA_; }
    const std::string& ipB() const { return ipB_; }
    unsigned long framesAtoB() const { return toB_.frames.load(); }
    unsigned largestFrameAtoB() const { return toB_.largestFrame.load(); }
    unsigned largestFrameBtoA() const { return toA_.largestFrame.load(); }
    unsigned long resentBytesAtoB() const { return toB_.resentBytes.load(); }
    unsigned long synsAtoB() const { return toB_.syns.load(); }
    // Frames from B no longer reach A (A's frames still reach B).
    void cutBtoA() { toA_.cut(); }
    // B starts again on the same addresses knowing no connection: the next
    // segment A sends on one of its connections with B is answered by a reset.
    void restartB() {
        toA_.cut();
        toB_.cut();
        b_.reset();
        b_.reset(new NetconEthernetTap("", 0x02bb00000002ULL, 2800, nwidB_, &PortLink::forward, &toA_));
        b_->assignAddress(InetAddress::fromString(ipB_ + "/24"));
        {
            Mutex::Lock l(toB_.lock);
            toB_.peer = b_.get();
        }
        Mutex::Lock l(toA_.lock);
        toA_.peer = a_.get();
    }

private:
    uint64_t nwidA_, nwidB_;
    std::string ipA_, ipB_;
    PortLink toA_, toB_;
    std::unique_ptr<NetconEthernetTap> a_, b_;
};

}  // namespace test
}  // namespace kv

#endif
