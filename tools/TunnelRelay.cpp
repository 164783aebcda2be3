// A relay for the TCP fallback tunnel, for nodes whose UDP to the Internet
// is blocked.
//
//   kvtool_TunnelRelay [-p PORT] [-b ADDRESS] [-c MAX_CONNECTIONS]
//
// Listens on ADDRESS (default 0.0.0.0) port PORT (default 443). Each
// accepted connection gets a UDP socket of its own: every framed packet it
// sends goes out of that socket to the address the frame names, and every
// datagram coming back to that socket is framed with its sender's address
// and written to the connection. Bounds: MAX_CONNECTIONS (default 256) at
// once, 4 MiB of frames waiting for a slow connection (later datagrams are
// dropped), and a connection that sends anything but well-formed frames is
// dropped. Packets are never sent to loopback, link-local, multicast or
// unspecified addresses, so the relay cannot be aimed at its own host.
// Runs until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/InetAddress.hpp"
#include "host/Phy.hpp"
#include "host/TcpTunnel.hpp"

namespace kv {
namespace {

std::atomic<bool> running{true};

struct Connection {
    PhySocket* tcp = nullptr;
    PhySocket* udp = nullptr;
    std::string in;
    std::string out;
};

bool isRelayable(const InetAddress& to) {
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

class Relay {
public:
    Relay(unsigned maxConnections) : maxConnections_(maxConnections), phy_(this, true, false) {}
    ~Relay() {
        while (!connections_.empty()) drop(*connections_.begin());
    }

    bool listen(const InetAddress& at) { return phy_.openTcpListener(at.asSockaddr(), nullptr) != nullptr; }
    void run() {
        while (running.load()) phy_.poll(1000);
    }
    void stop() { phy_.wake(); }

    void phyOnTcpAccept(PhySocket*, void**, PhySocket* s, void** uptr, const struct sockaddr*) {
        if (connections_.size() >= maxConnections_) {
            phy_.close(s, false);
            return;
        }
        Connection* c = new Connection();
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
        Connection* c = static_cast<Connection*>(*uptr);
        if (!c) return;
        c->in.append(static_cast<const char*>(data), len);
        const TunnelRead r = readTunnelFrames(
            c->in,
            [c](const InetAddress& to, const uint8_t* packet, unsigned n) {
                if (isRelayable(to)) (void)::sendto(c->udp->descriptor, packet, n, 0, to.asSockaddr(), to.sockaddrLength());
                return true;
            },
            true);
        if (r == TunnelRead::MALFORMED) drop(c);
    }
    void phyOnDatagram(PhySocket*, void** uptr, const struct sockaddr* from, void* data, unsigned long len) {
        Connection* c = static_cast<Connection*>(*uptr);
        if (!c || c->out.size() >= TUNNEL_MAX_PENDING_BYTES) return;
        const bool wasEmpty = c->out.empty();
        if (appendTunnelPacket(c->out, InetAddress(from), data, unsigned(len)) && wasEmpty)
            phy_.watchWritable(c->tcp, true);
    }
    void phyOnTcpWritable(PhySocket* s, void** uptr) {
        Connection* c = static_cast<Connection*>(*uptr);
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
        Connection* c = static_cast<Connection*>(*uptr);
        *uptr = nullptr;
        if (c) forget(c);
    }
    void phyOnTcpConnect(PhySocket*, void**, bool) {}
    void phyOnFileDescriptorActivity(PhySocket*, void**, bool, bool) {}
    void phyOnUnixAccept(PhySocket*, void**, PhySocket*, void**) {}
    void phyOnUnixClose(PhySocket*, void**) {}
    void phyOnUnixData(PhySocket*, void**, void*, unsigned long) {}

private:
    void drop(Connection* c) {
        PhySocket* tcp = c->tcp;
        forget(c);
        // Without handler calls: the connection is already forgotten.
        phy_.close(tcp, false);
    }
    void forget(Connection* c) {
        if (!connections_.erase(c)) return;
        phy_.close(c->udp, false);
        delete c;
    }

    const unsigned maxConnections_;
    std::set<Connection*> connections_;
    Phy<Relay*> phy_;
};

Relay* activeRelay = nullptr;

void onSignal(int) {
    running.store(false);
    if (activeRelay) activeRelay->stop();
}

int usage() {
    std::fprintf(stderr, "usage: kvtool_TunnelRelay [-p PORT] [-b ADDRESS] [-c MAX_CONNECTIONS]\n");
    return 1;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    using namespace kv;
    unsigned port = FALLBACK_RELAY_PORT;
    unsigned maxConnections = 256;
    std::string bind = "0.0.0.0";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        char* end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        if (a == "-p" && *end == '\0' && n > 0 && n < 65536)
            port = unsigned(n);
        else if (a == "-c" && *end == '\0' && n > 0 && n <= 1000)
            maxConnections = unsigned(n);
        else if (a == "-b")
            bind = v;
        else
            return usage();
    }
    const InetAddress at = InetAddress::fromIpString(bind.c_str(), port);
    if (at.isNil()) return usage();
    Relay relay(maxConnections);
    if (!relay.listen(at)) {
        std::fprintf(stderr, "kvtool_TunnelRelay: cannot listen on %s\n", at.toString().c_str());
        return 1;
    }
    activeRelay = &relay;
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("listening on %s\n", at.toString().c_str());
    std::fflush(stdout);
    relay.run();
    activeRelay = nullptr;
    return 0;
}
