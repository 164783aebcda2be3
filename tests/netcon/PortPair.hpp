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

    static void forward(void* arg, uint64_t, uint64_t source, uint64_t dest, unsigned etherType, unsigned,
                        const void* data, unsigned len) {
        PortLink* link = static_cast<PortLink*>(arg);
        link->frames.fetch_add(1, std::memory_order_relaxed);
        unsigned largest = link->largestFrame.load();
        while (len > largest && !link->largestFrame.compare_exchange_weak(largest, len)) {
        }
        Mutex::Lock l(link->lock);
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

private:
    uint64_t nwidA_, nwidB_;
    std::string ipA_, ipB_;
    PortLink toA_, toB_;
    std::unique_ptr<NetconEthernetTap> a_, b_;
};

}  // namespace test
}  // namespace kv

#endif
