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
#include "netcon/InboundFrame.hpp"
#include "netcon/InboundFrameFilter.hpp"
#include "netcon/LwipMoreCalls.hpp"
#include "netcon/LwipStack.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/NetconTrace.hpp"
#include "netcon/PortGroups.hpp"
#include "netcon/RpcAccess.hpp"
#include "netcon/StackGuard.hpp"
#include "wire/Packet.hpp"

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
constexpr unsigned NETCON_ETHERNET_HEADER = 14;
// The largest MTU (2800) plus room for the header.
constexpr unsigned NETCON_FRAME_BUFFER = 2832;
// Frames waiting for the port's thread, each way. Past this the newest is
// dropped; TCP recovers, and a stalled thread cannot eat the memory.
constexpr size_t NETCON_QUEUE_LIMIT = 4096;
// Frames fed to the stack before what it made of them is sent on.
constexpr size_t NETCON_FEED_RUN = 32;

uint32_t prefixMask(unsigned bits) { return bits == 0 ? 0 : (bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1)); }

err_t netifInitNothing(struct netif*) { return ERR_OK; }

// The port whose thread this is, if any.
thread_local const NetconEthernetTap* currentTap = nullptr;

}  // namespace

NetconEthernetTap::NetconEthernetTap(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                                     PortFrameHandler handler, void* handlerArg)
    : nwid_(nwid), handler_(handler), handlerArg_(handlerArg), mac_(mac), mtu_(mtu), homePath_(homePath),
      stackFrames_(new InboundFrames), netif_(new struct netif), phy_(this, false, true) {
    std::memset(netif_.get(), 0, sizeof(struct netif));
    char path[NETCON_RPC_PATH_MAX];
    std::snprintf(path, sizeof(path), NETCON_RPC_PATH_FORMAT, static_cast<unsigned long long>(nwid));
    const std::string sharedPath = path;

    char library[4096];
    std::snprintf(library, sizeof(library), "%s%sliblwip.so", homePath.c_str(), homePath.empty() ? "" : "/");
    stack_.reset(new LwipStack(library));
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
    Mutex::Lock l(inboundLock_);
    for (InboundFrame* f : inbound_) InboundFrame::destroy(f);
    inbound_.clear();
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
    {
        StackGuard g(this);
        stack_->lwip_init();
    }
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
        StackGuard g(this);
        if (!netifRegistered_ && interfaceWanted_) configureInterface(interfaceWanted_);
        syncAddresses6();
        // The stack's timers at the intervals it was built for: its TCP
        // timer every 250 ms (retransmission, SYN retries, TIME_WAIT,
        // persist, keep-alive count in its ticks), ARP every second.
        stack_->sys_check_timeouts();
        deliverQueued();
        const uint32_t untilStack = stack_->sys_timeouts_sleeptime();
        timeout = std::min<uint64_t>(timeout, untilStack);
        if (!connections_.empty()) {
            if (t - lastFast >= NETCON_FAST_TIMER_MS) {
                stack_->tcp_fasttmr();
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

void NetconEthernetTap::put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data,
                            unsigned len) {
    if (!enabled_.load()) return;
    if (len > 0xffff - NETCON_ETHERNET_HEADER) return;
    // Never waits for the stack lock: the service's thread calls this with
    // its ports lock held while the port's thread may be busy in the stack.
    if (!interfaceUp_.load(std::memory_order_acquire)) return;
    // The stack copy is entered only by the port's thread: its private C
    // library's allocator does not survive being driven from several
    // threads, even one at a time. The frame is made here, in memory of
    // ours, and the stack later takes it as it is.
    InboundFrame* frame = InboundFrame::make(len + NETCON_ETHERNET_HEADER);
    if (!frame) return;
    uint8_t* f = frame->bytes();
    for (int i = 0; i < 6; ++i) {
        f[i] = static_cast<uint8_t>(destMac >> (40 - 8 * i));
        f[6 + i] = static_cast<uint8_t>(sourceMac >> (40 - 8 * i));
    }
    f[12] = static_cast<uint8_t>(etherType >> 8);
    f[13] = static_cast<uint8_t>(etherType);
    if (len) std::memcpy(f + NETCON_ETHERNET_HEADER, data, len);
    bool wasEmpty = false, queued = false;
    {
        Mutex::Lock l(inboundLock_);
        if (inbound_.size() < NETCON_QUEUE_LIMIT) {  // else dropped, as a busy wire would
            wasEmpty = inbound_.empty();
            inbound_.push_back(frame);
            queued = true;
        }
    }
    if (!queued) {
        InboundFrame::destroy(frame);
        return;
    }
    // The thread takes the whole queue at once, so one wake-up per batch.
    if (wasEmpty) phy_.wake();
}

void NetconEthernetTap::feedInboundFrames() {
    std::deque<InboundFrame*> frames;
    {
        Mutex::Lock l(inboundLock_);
        frames.swap(inbound_);
    }
    // In runs: what the stack made of one run (acknowledgements, data for
    // the applications) leaves before the next run is fed, so a large
    // batch does not hold back the first answers until its last frame.
    for (size_t at = 0; at < frames.size();) {
        {
            StackGuard g(this);
            const uint32_t own = ownAddress();
            for (const size_t end = std::min(frames.size(), at + NETCON_FEED_RUN); at < end; ++at)
                feedFrame(frames[at], own);
            deliverQueued();
        }
        flushOutboundFrames();
    }
}

void NetconEthernetTap::feedFrame(InboundFrame* f, uint32_t own) {
    if (frameMustNotReachStack(f->bytes(), f->length, own) || frameFromThisHost6(f->bytes(), f->length, ownSources6_) ||
        joinFragment(f->bytes(), f->length)) {
        InboundFrame::destroy(f);
        return;
    }
    struct pbuf* p = stackFrames_->handToStack(*stack_, f);
    if (!p) {
        netconTrace(0, "put(): Dropped packet: no pbufs available\n");
        return;
    }
    if (netif_->input(p, netif_.get()) != ERR_OK) {
        netconTrace(0, "put(): Error while RXing packet (netif->input)\n");
        stack_->pbuf_free(p);
    }
}

err_t NetconEthernetTap::lowLevelOutput(struct netif* netif, struct pbuf* p) {
    auto* tap = static_cast<NetconEthernetTap*>(netif->state);
    if (!tap || !p || p->tot_len < NETCON_ETHERNET_HEADER || p->tot_len > NETCON_FRAME_BUFFER) return ERR_IF;
    // A buffer kept from earlier frames, so the send path does not allocate
    // per frame; the queue's lock is taken once per frame.
    std::vector<uint8_t> frame;
    const bool ownThread = currentTap == tap;
    if (ownThread && !tap->outboundSpare_.empty()) {
        frame.swap(tap->outboundSpare_.back());
        tap->outboundSpare_.pop_back();
    }
    frame.resize(p->tot_len);
    unsigned at = 0;
    for (struct pbuf* q = p; q && at < frame.size(); q = q->next) {
        const unsigned n = std::min<unsigned>(q->len, static_cast<unsigned>(frame.size()) - at);
        std::memcpy(frame.data() + at, q->payload, n);
        at += n;
    }
    bool wasEmpty = false, queued = false;
    {
        Mutex::Lock l(tap->outboundLock_);
        if (tap->outbound_.size() < NETCON_QUEUE_LIMIT) {  // else dropped, as a busy wire would
            wasEmpty = tap->outbound_.empty();
            tap->outbound_.push_back(std::move(frame));
            queued = true;
        }
    }
    if (!queued) {
        if (ownThread) tap->outboundSpare_.push_back(std::move(frame));
        return ERR_OK;
    }
    if (wasEmpty && !ownThread) tap->phy_.wake();
    return ERR_OK;
}

void NetconEthernetTap::flushOutboundFrames() noexcept {
    std::vector<std::vector<uint8_t>> frames;
    {
        Mutex::Lock l(outboundLock_);
        frames.swap(outbound_);
    }
    for (std::vector<uint8_t>& f : frames) {
        // Retired: the owner has let go and may be gone with the handler's
        // argument, so nothing more is handed over.
        if (orphaned_.load()) break;
        uint64_t dest = 0, source = 0;
        for (int i = 0; i < 6; ++i) {
            dest = (dest << 8) | f[i];
            source = (source << 8) | f[6 + i];
        }
        const unsigned etherType = (unsigned(f[12]) << 8) | f[13];
        try {
            handler_(handlerArg_, nwid_, source, dest, etherType, 0, f.data() + NETCON_ETHERNET_HEADER,
                     static_cast<unsigned>(f.size()) - NETCON_ETHERNET_HEADER);
        } catch (...) {
        }
    }
    // Keep a few buffers so the send path does not allocate per frame.
    for (std::vector<uint8_t>& f : frames) {
        if (outboundSpare_.size() >= 256) break;
        outboundSpare_.push_back(std::move(f));
    }
}

void NetconEthernetTap::configureInterface(const InetAddress& address) {
    ip4_addr_t ip, mask, gw;
    const uint8_t* b = address.ipBytes();
    IP4_ADDR(&ip, b[0], b[1], b[2], b[3]);
    const uint32_t m = prefixMask(address.netmaskBits());
    IP4_ADDR(&mask, m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff);
    IP4_ADDR(&gw, 192, 168, 0, 1);
    struct netif* n = netif_.get();
    stack_->netif_add(n, &ip, &mask, &gw, nullptr, netifInitNothing, stack_->ethernet_input);
    n->state = this;
    n->name[0] = 't';
    n->name[1] = 'p';
    n->hwaddr_len = 6;
    for (int i = 0; i < 6; ++i) n->hwaddr[i] = static_cast<u8_t>(mac_ >> (40 - 8 * i));
    // The stack's own packets stay within one datagram each (its TCP
    // segments follow the interface MTU, and it announces that MSS to its
    // peers too): at the network's MTU, a full segment would leave as a
    // datagram and a small fragment, twice the datagrams for the bytes.
    // Larger frames from the network are still taken.
    // And 20 more than a multiple of 8: the stack's fragmenter marks a
    // fragment last when what is left fits the MTU, yet cuts it to a
    // multiple of 8, so in the gap the real last fragment came after one
    // already marked last and the datagram was lost.
    n->mtu = static_cast<u16_t>(20 + ((std::min(mtu_, FRAME_PAYLOAD_IN_ONE_DATAGRAM) - 20) & ~7u));
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_IGMP;
    n->output = stack_->etharp_output;
    n->linkoutput = &NetconEthernetTap::lowLevelOutput;
    n->input = stack_->ethernet_input;
    stack_->netif_set_default(n);
    stack_->netif_set_up(n);
    stack_->netif_set_link_up(n);
    netifRegistered_ = true;
    netifAddress_ = address;
    interfaceUp_.store(true, std::memory_order_release);
}

bool NetconEthernetTap::assignAddress(const InetAddress& address) {
    Mutex::Lock l(ipsLock_);
    if (std::find(ips_.begin(), ips_.end(), address) != ips_.end()) return true;
    ips_.push_back(address);
    std::sort(ips_.begin(), ips_.end());
    if (!address.isV4()) {
        wantAddress6(address, true);
        return true;
    }
    // The interface holds one IPv4 address and is registered once, by the
    // port's thread; a second address is only recorded (and announced
    // through the multicast groups).
    {
        Mutex::Lock s(stack_->lock);
        if (!interfaceWanted_) {
            interfaceWanted_ = address;
            phy_.wake();
            return true;
        }
    }
    netconTrace(1, "assignAddress(): interface already has an IPv4 address, %s only recorded\n",
                address.toString().c_str());
    return true;
}

bool NetconEthernetTap::unassignAddress(const InetAddress& address) {
    Mutex::Lock l(ipsLock_);
    const auto it = std::find(ips_.begin(), ips_.end(), address);
    if (it == ips_.end()) return false;
    ips_.erase(it);
    if (address.isV6()) wantAddress6(address, false);
    return true;
}

std::vector<InetAddress> NetconEthernetTap::ips() const {
    Mutex::Lock l(ipsLock_);
    return ips_;
}

void NetconEthernetTap::collectMulticastChanges(std::vector<MulticastGroup>& added,
                                                std::vector<MulticastGroup>& removed) {
    Mutex::Lock l(multicastLock_);
    replaceGroups(multicastGroups_, addressResolutionGroups(ips()), added, removed);
}

uint32_t NetconEthernetTap::ownAddress() const {
    if (!netifRegistered_ || !netifAddress_.isV4()) return 0;
    const uint8_t* b = netifAddress_.ipBytes();
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

unsigned NetconEthernetTap::rpcSocketCount() const { return rpcSocketCount_.load(); }
unsigned NetconEthernetTap::connectionCount() const { return connectionCount_.load(); }

void NetconEthernetTap::noteCounts() {
    rpcSocketCount_.store(static_cast<unsigned>(rpcSockets_.size()));
    connectionCount_.store(static_cast<unsigned>(connections_.size()));
}

}  // namespace kv
