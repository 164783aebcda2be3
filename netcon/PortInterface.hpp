#ifndef KV_NETCON_PORTINTERFACE_HPP
#define KV_NETCON_PORTINTERFACE_HPP

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "core/Mutex.hpp"
#include "host/ServiceHostPort.hpp"
#include "netcon/IpReassembly.hpp"

struct netif;
struct pbuf;
struct ip_addr;

namespace kv {

struct LwipStack;
struct LwipMoreCalls;
struct InboundFrame;
class InboundFrames;

// A user-space port's private stack copy and its one interface: frames
// from the service queued for the port's thread and fed to the stack,
// frames the stack sends queued and handed to the frame handler, and the
// addresses the network assigns brought onto the interface.
//
// Threads: put, assignAddress, unassignAddress, ips and
// collectMulticastChanges come from the service's thread; everything else
// runs on the port's thread, most of it with the stack lock held (a
// StackGuard). The stack lock is a leaf: frames leave through the handler
// with no lock of the port held. wake asks the port's thread to run.
class PortInterface {
public:
    // Throws std::runtime_error when the stack cannot be loaded from library.
    PortInterface(const std::string& library, uint64_t mac, unsigned mtu, uint64_t nwid, PortFrameHandler handler,
                  void* handlerArg, std::function<void()> wake);
    // Frees frames still queued; the stack is unloaded before the frames
    // it holds are freed.
    ~PortInterface();
    PortInterface(const PortInterface&) = delete;
    PortInterface& operator=(const PortInterface&) = delete;

    LwipStack& stack() { return *stack_; }
    // The calls the stack's main table lacks, looked up at first use.
    LwipMoreCalls& moreCalls();

    // Port's thread, once, before anything else: the stack's own setup, and
    // this thread marked as the one that runs it.
    void startOnThisThread();

    // Service's thread: queues a frame for the port's thread (dropped while
    // the interface has no address or the queue is full).
    void put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data, unsigned len);
    // Port's thread: every frame queued by put, now the caller's.
    std::deque<InboundFrame*> takeInbound();
    // Stack lock held. own: ownAddress(). The frame is the stack's or freed.
    void feedFrame(InboundFrame* frame, uint32_t own);
    // Port's thread, no lock held: hands what the stack sent to the frame
    // handler, unless the owner has let go (ownerGone).
    void flushOutbound(const std::atomic<bool>& ownerGone) noexcept;

    bool assignAddress(const InetAddress& address);
    bool unassignAddress(const InetAddress& address);
    std::vector<InetAddress> ips() const;
    void collectMulticastChanges(std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed);
    // Stack lock held: registers the interface once it has been given an
    // IPv4 address and brings its IPv6 addresses where they are wanted.
    void bringUp();

    // Stack lock held: the interface's IPv4 address, first byte most
    // significant; 0 before it has one.
    uint32_t ownAddress() const;
    // Stack lock held: the interface's IPv4 address and prefix, nil before
    // it is registered.
    const InetAddress& address() const { return netifAddress_; }
    // Stack lock held: one of the interface's own IPv4 or IPv6 addresses.
    bool isOwnAddress(const struct ip_addr& ip) const;

    static int8_t lowLevelOutput(struct netif* netif, struct pbuf* p);

private:
    friend class StackGuard;

    void configureInterface(const InetAddress& address);
    // The service's thread records what it wants; the port's thread, stack
    // lock held, brings the interface there once it is registered
    // (PortAddresses6.cpp).
    void wantAddress6(const InetAddress& address, bool wanted);
    void syncAddresses6();
    // An IP fragment, joined here and handed to the stack once whole
    // (NetconFragments.cpp); false for any other frame. Stack lock held.
    bool joinFragment(const uint8_t* frame, size_t length);

    const uint64_t nwid_;
    const PortFrameHandler handler_;
    void* const handlerArg_;
    const uint64_t mac_;
    const unsigned mtu_;
    const std::function<void()> wake_;
    // Frames the stack holds; freed after the stack is unloaded (declared
    // first, destroyed last).
    std::unique_ptr<InboundFrames> stackFrames_;
    std::unique_ptr<LwipStack> stack_;
    std::unique_ptr<LwipMoreCalls> moreCalls_;  // port's thread only
    std::unique_ptr<struct netif> netif_;  // registered with the stack at the first IPv4 address
    bool netifRegistered_ = false;          // guarded by the stack lock
    InetAddress interfaceWanted_;           // guarded by the stack lock: first IPv4 address assigned
    InetAddress netifAddress_;              // guarded by the stack lock
    std::vector<InetAddress> netifAddresses6_;  // guarded by the stack lock: the interface's IPv6 addresses
    std::vector<InetAddress> wanted6_;          // guarded by the stack lock: those assigned
    bool addresses6Changed_ = false;            // guarded by the stack lock
    bool ip6Started_ = false;                   // guarded by the stack lock: link-local made
    // Every IPv6 address of the interface, link-local included, 16 bytes
    // each: frames claiming them as source never reach the stack. Port's
    // thread only.
    std::vector<uint8_t> ownSources6_;
    IpReassembly reassembly_;            // port's thread only
    std::vector<uint8_t> joinedPacket_;  // port's thread only
    // The port's thread holds the stack lock (taken by a StackGuard).
    bool lockedHere_ = false;

    std::atomic<bool> interfaceUp_{false};  // netifRegistered_ for other threads

    mutable Mutex ipsLock_;  // guards ips_
    std::vector<InetAddress> ips_;
    Mutex multicastLock_;  // guards multicastGroups_
    std::vector<MulticastGroup> multicastGroups_;

    // Frames between the service and the port's thread.
    Mutex inboundLock_;  // guards inbound_
    std::deque<InboundFrame*> inbound_;  // owned
    Mutex outboundLock_;  // guards outbound_
    std::vector<std::vector<uint8_t>> outbound_;
    std::vector<std::vector<uint8_t>> outboundSpare_;  // port's thread only
};

}  // namespace kv

#endif
