#include <cstdlib>
#include <exception>

#include "core/Utils.hpp"
#include "host/HttpConnection.hpp"
#include "host/ServiceHost.hpp"
#include "host/TcpTunnel.hpp"

// The service's side of the TCP fallback tunnel: the fallback rules of a
// global send, opening the tunnel, framing into it and reading from it.
// Other threads reach tunnelDatagram through the engine; whatever touches
// the event loop they hand to the main thread (requestTunnelWork + wake).
namespace kv {

namespace {

// The relay setting: "host" or "host:port"; unset or empty, no fallback.
constexpr const char* RELAY_SETTING_VARIABLE = "KELVORIN_FALLBACK_RELAY";

}  // namespace

void ServiceHost::initRelaySetting() {
    const char* setting = std::getenv(RELAY_SETTING_VARIABLE);
    std::string host;
    unsigned port = 0;
    if (!setting || !parseRelaySetting(setting, host, port)) return;
    relayResolver_.reset(new HostNameResolver(host));
    relayPort_ = port;
}

bool ServiceHost::tunnelDatagram(const InetAddress& to, const void* data, unsigned len) {
    const uint64_t t = now();
    const FallbackAction action =
        fallbackAction(t, lastGlobalReceive_.load(std::memory_order_relaxed), lastWake_.load(std::memory_order_relaxed),
                       lastGlobalSend_.load(std::memory_order_relaxed), tunnel_.load() != nullptr);
    lastGlobalSend_.store(t, std::memory_order_relaxed);
    if (action == FallbackAction::TUNNEL) {
        Mutex::Lock l(tunnelLock_);
        HostConnection* c = tunnel_.load();
        if (!c) return false;
        bool wasEmpty;
        {
            Mutex::Lock w(c->writeLock);
            wasEmpty = c->writeBuffer.empty();
            if (!queueTunnelPacket(c->writeBuffer, to, data, len)) return false;
        }
        if (wasEmpty) requestTunnelWork(true, nullptr);
        return true;
    }
    if (action == FallbackAction::OPEN && relayResolver_) {
        const std::vector<InetAddress> relays = relayResolver_->addresses();
        if (relays.empty()) {
            try {
                if (!relayResolver_->isResolving()) relayResolver_->resolveNow();
            } catch (const std::exception&) {
                // No thread for the resolver now; the next qualifying send tries again.
            }
        } else {
            InetAddress relay = relays[t % relays.size()];
            relay.setPort(relayPort_);
            std::string first;
            if (appendTunnelPacket(first, to, data, len)) {
                Mutex::Lock l(tunnelWorkLock_);
                tunnelFirstFrame_.swap(first);
            }
            requestTunnelWork(false, &relay);
        }
    }
    return false;
}

void ServiceHost::requestTunnelWork(bool write, const InetAddress* connectTo) {
    {
        Mutex::Lock l(tunnelWorkLock_);
        if (write) tunnelWantsWrite_ = true;
        if (connectTo) tunnelConnectTo_ = *connectTo;
    }
    phy_.wake();
}

void ServiceHost::applyTunnelWork() {
    bool write;
    InetAddress connectTo;
    {
        Mutex::Lock l(tunnelWorkLock_);
        write = tunnelWantsWrite_;
        tunnelWantsWrite_ = false;
        connectTo = tunnelConnectTo_;
        tunnelConnectTo_ = InetAddress();
    }
    if (HostConnection* c = tunnel_.load(); c && write) phy_.watchWritable(c->socket(), true);
    if (connectTo.isNil()) return;
    // Reports phyOnTcpConnect(false), which forgets it.
    phy_.close(tunnelConnecting_, true);
    PhySocket* s = phy_.connectTcp(connectTo.asSockaddr(), nullptr);
    // A connect that completed at once has been reported already.
    if (s && s->kind == PhySocketKind::TcpConnecting) tunnelConnecting_ = s;
}

void ServiceHost::phyOnTcpConnect(PhySocket* s, void** uptr, bool success) {
    if (s == tunnelConnecting_) tunnelConnecting_ = nullptr;
    // A failed connect does nothing: the next qualifying send tries again.
    if (!success) return;
    HostConnection* c = nullptr;
    try {
        c = new HostConnection(HostConnectionKind::Tunnel, s, InetAddress(s->address), nullptr);
        appendTunnelHello(c->writeBuffer);
        Mutex::Lock l(tunnelWorkLock_);
        c->writeBuffer += tunnelFirstFrame_;
        tunnelFirstFrame_.clear();
        connections_.insert(c);
    } catch (...) {
        delete c;
        phy_.close(s, false);
        return;
    }
    *uptr = c;
    phy_.watchWritable(s, true);
    HostConnection* old;
    {
        Mutex::Lock l(tunnelLock_);
        old = tunnel_.exchange(c);
    }
    // One tunnel at a time: a second connect that also succeeded replaces
    // the first, which would otherwise idle until the relay drops it.
    if (old) closeConnection(old);
}

void ServiceHost::tunnelData(HostConnection* c, const void* data, unsigned long len) {
    c->receiveBuffer.append(static_cast<const char*>(data), len);
    static const InetAddress NO_LOCAL_ADDRESS;
    const uint64_t t = now();
    const TunnelRead r = readTunnelFrames(
        c->receiveBuffer, [this, t](const InetAddress& from, const uint8_t* packet, unsigned n) {
            return feedEngine(t, NO_LOCAL_ADDRESS, from, packet, n);
        });
    // A malformed frame, or a fatal result, ends the tunnel; the next
    // qualifying send opens a new one.
    if (r != TunnelRead::MORE) closeConnection(c);
}

}  // namespace kv
