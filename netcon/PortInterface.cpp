#include "netcon/PortInterface.hpp"

#include <algorithm>
#include <cstring>

#include "netcon/InboundFrame.hpp"
#include "netcon/InboundFrameFilter.hpp"
#include "netcon/LwipMoreCalls.hpp"
#include "netcon/LwipStack.hpp"
#include "netcon/NetconTrace.hpp"
#include "netcon/PortGroups.hpp"
#include "netcon/RpcAddress.hpp"
#include "netcon/StackGuard.hpp"
#include "wire/Packet.hpp"

namespace kv {

namespace {

constexpr unsigned NETCON_ETHERNET_HEADER = 14;
// The largest MTU (2800) plus room for the header.
constexpr unsigned NETCON_FRAME_BUFFER = 2832;
// Frames waiting for the port's thread, each way. Past this the newest is
// dropped; TCP recovers, and a stalled thread cannot eat the memory.
constexpr size_t NETCON_QUEUE_LIMIT = 4096;

uint32_t prefixMask(unsigned bits) { return bits == 0 ? 0 : (bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1)); }

err_t netifInitNothing(struct netif*) { return ERR_OK; }

// The interface whose port's thread this is, if any.
thread_local const PortInterface* currentInterface = nullptr;

}  // namespace

PortInterface::PortInterface(const std::string& library, uint64_t mac, unsigned mtu, uint64_t nwid,
                             PortFrameHandler handler, void* handlerArg, std::function<void()> wake)
    : nwid_(nwid), handler_(handler), handlerArg_(handlerArg), mac_(mac), mtu_(mtu), wake_(std::move(wake)),
      stackFrames_(new InboundFrames), stack_(new LwipStack(library)), netif_(new struct netif) {
    std::memset(netif_.get(), 0, sizeof(struct netif));
}

PortInterface::~PortInterface() {
    Mutex::Lock l(inboundLock_);
    for (InboundFrame* f : inbound_) InboundFrame::destroy(f);
    inbound_.clear();
}

LwipMoreCalls& PortInterface::moreCalls() {
    if (!moreCalls_) moreCalls_.reset(new LwipMoreCalls(stack_->handle));
    return *moreCalls_;
}

void PortInterface::startOnThisThread() {
    currentInterface = this;
    StackGuard g(*this);
    stack_->lwip_init();
}

void PortInterface::put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data, unsigned len) {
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
    if (wasEmpty) wake_();
}

std::deque<InboundFrame*> PortInterface::takeInbound() {
    std::deque<InboundFrame*> frames;
    Mutex::Lock l(inboundLock_);
    frames.swap(inbound_);
    return frames;
}

void PortInterface::feedFrame(InboundFrame* f, uint32_t own) {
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

err_t PortInterface::lowLevelOutput(struct netif* netif, struct pbuf* p) {
    auto* iface = static_cast<PortInterface*>(netif->state);
    if (!iface || !p || p->tot_len < NETCON_ETHERNET_HEADER || p->tot_len > NETCON_FRAME_BUFFER) return ERR_IF;
    // A buffer kept from earlier frames, so the send path does not allocate
    // per frame; the queue's lock is taken once per frame.
    std::vector<uint8_t> frame;
    const bool ownThread = currentInterface == iface;
    if (ownThread && !iface->outboundSpare_.empty()) {
        frame.swap(iface->outboundSpare_.back());
        iface->outboundSpare_.pop_back();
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
        Mutex::Lock l(iface->outboundLock_);
        if (iface->outbound_.size() < NETCON_QUEUE_LIMIT) {  // else dropped, as a busy wire would
            wasEmpty = iface->outbound_.empty();
            iface->outbound_.push_back(std::move(frame));
            queued = true;
        }
    }
    if (!queued) {
        if (ownThread) iface->outboundSpare_.push_back(std::move(frame));
        return ERR_OK;
    }
    if (wasEmpty && !ownThread) iface->wake_();
    return ERR_OK;
}

void PortInterface::flushOutbound(const std::atomic<bool>& ownerGone) noexcept {
    std::vector<std::vector<uint8_t>> frames;
    {
        Mutex::Lock l(outboundLock_);
        frames.swap(outbound_);
    }
    for (std::vector<uint8_t>& f : frames) {
        // Retired: the owner has let go and may be gone with the handler's
        // argument, so nothing more is handed over.
        if (ownerGone.load()) break;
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

void PortInterface::bringUp() {
    if (!netifRegistered_ && interfaceWanted_) configureInterface(interfaceWanted_);
    syncAddresses6();
}

void PortInterface::configureInterface(const InetAddress& address) {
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
    n->linkoutput = &PortInterface::lowLevelOutput;
    n->input = stack_->ethernet_input;
    stack_->netif_set_default(n);
    stack_->netif_set_up(n);
    stack_->netif_set_link_up(n);
    netifRegistered_ = true;
    netifAddress_ = address;
    interfaceUp_.store(true, std::memory_order_release);
}

bool PortInterface::assignAddress(const InetAddress& address) {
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
            wake_();
            return true;
        }
    }
    netconTrace(1, "assignAddress(): interface already has an IPv4 address, %s only recorded\n",
                address.toString().c_str());
    return true;
}

bool PortInterface::unassignAddress(const InetAddress& address) {
    Mutex::Lock l(ipsLock_);
    const auto it = std::find(ips_.begin(), ips_.end(), address);
    if (it == ips_.end()) return false;
    ips_.erase(it);
    if (address.isV6()) wantAddress6(address, false);
    return true;
}

std::vector<InetAddress> PortInterface::ips() const {
    Mutex::Lock l(ipsLock_);
    return ips_;
}

void PortInterface::collectMulticastChanges(std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed) {
    Mutex::Lock l(multicastLock_);
    replaceGroups(multicastGroups_, addressResolutionGroups(ips()), added, removed);
}

uint32_t PortInterface::ownAddress() const {
    if (!netifRegistered_ || !netifAddress_.isV4()) return 0;
    const uint8_t* b = netifAddress_.ipBytes();
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

bool PortInterface::isOwnAddress(const ip_addr_t& ip) const {
    if (IP_IS_V4_VAL(ip)) return ownAddress() != 0 && ip4Number(ip) == ownAddress();
    for (const InetAddress& a : netifAddresses6_)
        if (std::memcmp(a.ipBytes(), ip_2_ip6(&ip)->addr, 16) == 0) return true;
    return false;
}

}  // namespace kv
