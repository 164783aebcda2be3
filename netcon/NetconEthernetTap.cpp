#include "netcon/NetconEthernetTap.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/Utils.hpp"
#include "netcon/LwipStack.hpp"
#include "netcon/NetconTrace.hpp"
#include "netcon/StackGuard.hpp"

namespace kv {

namespace {

// Our own choice, not the stack's: its fast timer (delayed ACKs, data it
// refused earlier, closes it had to postpone) also runs this often while
// there are connections, so that a delayed ACK waits at most this long
// rather than the stack's 250 ms. It keeps no clock of its own, so running
// it more often changes nothing else.
constexpr uint64_t NETCON_FAST_TIMER_MS = 10;
// The longest the loop sleeps with no timer of the stack due.
constexpr uint64_t NETCON_IDLE_WAIT_MS = 1000;
constexpr uint64_t NETCON_CONNECTION_CHECK_MS = 3000;
// Frames fed to the stack before what it made of them is sent on.
constexpr size_t NETCON_FEED_RUN = 32;

std::string stackLibrary(const std::string& homePath) {
    return homePath + (homePath.empty() ? "" : "/") + "liblwip.so";
}

// The port whose thread this is, if any.
thread_local const NetconEthernetTap* currentTap = nullptr;

}  // namespace

NetconEthernetTap::NetconEthernetTap(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                                     PortFrameHandler handler, void* handlerArg)
    : iface_(stackLibrary(homePath), mac, mtu, nwid, handler, handlerArg, [this] { phy_.wake(); }),
      phy_(this, false, true), listeners_(phy_, this, homePath, nwid) {
    netconTrace(2, " NetconEthernetTap initialized!\n");
    thread_ = Thread::start(this);
}

NetconEthernetTap::~NetconEthernetTap() {
    run_.store(false);
    phy_.wake();
    Thread::join(thread_);
}

void NetconEthernetTap::retire() {
    if (currentTap == this) {
        orphaned_.store(true);
        run_.store(false);
        return;
    }
    delete this;
}

void NetconEthernetTap::threadMain() noexcept {
    currentTap = this;
    iface_.startOnThisThread();
    uint64_t lastFast = 0, lastCheck = now();
    while (run_.load()) runTimersAndPoll(lastFast, lastCheck);
    closeAll();
    flushOutboundFrames();
    if (orphaned_.load()) {
        // Nobody joins an orphan; the handle is let go so its resources return.
        pthread_detach(pthread_self());
        thread_ = Thread();
        delete this;
    }
}

void NetconEthernetTap::runTimersAndPoll(uint64_t& lastFast, uint64_t& lastCheck) {
    uint64_t t = now();
    if (t - lastCheck >= NETCON_CONNECTION_CHECK_MS) {
        if (!connections_.empty()) connectionCheck();
        lastCheck = t;
    }
    uint64_t timeout = NETCON_IDLE_WAIT_MS;
    {
        StackGuard g(iface_);
        iface_.bringUp();
        // The stack's timers at the intervals it was built for: its TCP
        // timer every 250 ms (retransmission, SYN retries, TIME_WAIT,
        // persist, keep-alive count in its ticks), ARP every second.
        iface_.stack().sys_check_timeouts();
        deliverQueued();
        const uint32_t untilStack = iface_.stack().sys_timeouts_sleeptime();
        timeout = std::min<uint64_t>(timeout, untilStack);
        if (!connections_.empty()) {
            if (t - lastFast >= NETCON_FAST_TIMER_MS) {
                iface_.stack().tcp_fasttmr();
                lastFast = t;
            }
            timeout = std::min<uint64_t>(timeout, NETCON_FAST_TIMER_MS - std::min(NETCON_FAST_TIMER_MS, t - lastFast));
        }
    }
    flushOutboundFrames();
    phy_.poll(std::max<uint64_t>(1, timeout));
    feedInboundFrames();
    flushOutboundFrames();
}

void NetconEthernetTap::feedInboundFrames() {
    std::deque<InboundFrame*> frames = iface_.takeInbound();
    // In runs: what the stack made of one run (acknowledgements, data for
    // the applications) leaves before the next run is fed, so a large
    // batch does not hold back the first answers until its last frame.
    for (size_t at = 0; at < frames.size();) {
        {
            StackGuard g(iface_);
            const uint32_t own = iface_.ownAddress();
            for (const size_t end = std::min(frames.size(), at + NETCON_FEED_RUN); at < end; ++at)
                iface_.feedFrame(frames[at], own);
            deliverQueued();
        }
        flushOutboundFrames();
    }
}

unsigned NetconEthernetTap::rpcSocketCount() const { return rpcSocketCount_.load(); }
unsigned NetconEthernetTap::connectionCount() const { return connectionCount_.load(); }

void NetconEthernetTap::noteCounts() {
    rpcSocketCount_.store(static_cast<unsigned>(rpcClients_.sockets().size()));
    connectionCount_.store(static_cast<unsigned>(connections_.size()));
}

}  // namespace kv
