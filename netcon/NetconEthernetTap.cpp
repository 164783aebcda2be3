#include "netcon/NetconEthernetTap.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/Utils.hpp"
#include "netcon/LwipStack.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/NetconTrace.hpp"
#include "netcon/RpcAccess.hpp"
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
    : homePath_(homePath),
      iface_(stackLibrary(homePath), mac, mtu, nwid, handler, handlerArg, [this] { phy_.wake(); }),
      phy_(this, false, true) {
    char path[NETCON_RPC_PATH_MAX];
    std::snprintf(path, sizeof(path), NETCON_RPC_PATH_FORMAT, static_cast<unsigned long long>(nwid));
    const std::string sharedPath = path;

    rpcGroup_ = rpcGroup();
    openRpcListeners(sharedPath);
    netconTrace(2, " NetconEthernetTap initialized!\n");
    try {
        thread_ = Thread::start(this);
    } catch (...) {
        phy_.close(listener_, false);
        phy_.close(homeListener_, false);
        throw;
    }
}

PhySocket* NetconEthernetTap::openRpcListener(const std::string& path) {
    claimRpcPath(path);
    // Bound in a directory only we can enter, made 0660 and only then moved
    // into place, so no one else ever finds the socket open to them.
    const std::string dir = makePrivateRpcDirectory(path);
    const std::string bound = dir + "/s";
    PhySocket* listener = phy_.openUnixListener(bound.c_str(), this);
    bool published = false;
    if (listener) {
        published = publishRpcSocket(bound, path, rpcGroup_);
        if (published) {
            auto* address = reinterpret_cast<struct sockaddr_un*>(&listener->address);
            std::snprintf(address->sun_path, sizeof(address->sun_path), "%s", path.c_str());
        } else {
            phy_.close(listener, false);  // removes the bound file
            listener = nullptr;
        }
    }
    ::rmdir(dir.c_str());
    if (!published) throw std::runtime_error("unable to bind to " + path);
    return listener;
}

void NetconEthernetTap::openRpcListeners(const std::string& sharedPath) {
    // With a home, the port listens in a directory of the home, where no
    // other user can create anything, and also at the shared path in /tmp
    // that programs know by the network id, when that is free: another
    // user's file there cannot stop the port.
    std::string homePath;
    if (!homePath_.empty()) {
        const std::string dir = homePath_ + "/" + NETCON_RPC_HOME_DIRECTORY;
        homePath = dir + "/" + (sharedPath.c_str() + std::strlen(NETCON_RPC_PATH_PREFIX));
        if (homePath.size() >= sizeof(sockaddr_un::sun_path)) {
            netconTrace(1, "no RPC socket in the home: %s is too long for a socket\n", homePath.c_str());
            homePath.clear();
        } else if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
            netconTrace(1, "no RPC socket in the home: %s: %s\n", dir.c_str(), std::strerror(errno));
            homePath.clear();
        }
    }
    if (!homePath.empty()) homeListener_ = openRpcListener(homePath);
    try {
        listener_ = openRpcListener(sharedPath);
        rpcPath_ = sharedPath;
    } catch (const std::runtime_error& e) {
        if (!homeListener_) throw;
        netconTrace(0, "%s; programs reach this network at %s\n", e.what(), homePath.c_str());
        rpcPath_ = homePath;
    }
}

NetconEthernetTap::~NetconEthernetTap() {
    run_.store(false);
    phy_.wake();
    Thread::join(thread_);
    phy_.close(listener_, false);
    phy_.close(homeListener_, false);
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
    rpcSocketCount_.store(static_cast<unsigned>(rpcSockets_.size()));
    connectionCount_.store(static_cast<unsigned>(connections_.size()));
}

}  // namespace kv
