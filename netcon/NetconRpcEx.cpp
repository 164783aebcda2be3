// The RPC requests that name a family and a socket type: sockets of either
// family, stream or datagram, their binds, connects and names. Port's
// thread, stack lock held.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netcon/LwipMoreCalls.hpp"
#include "netcon/NetconEthernetTap.hpp"
#include "netcon/NetconTrace.hpp"
#include "netcon/RpcAddress.hpp"
#include "netcon/RpcClientBudget.hpp"
#include "netcon/RpcDescriptor.hpp"

namespace kv {

namespace {

// The highest socket type number a kernel knows, plus one.
constexpr int SOCKET_TYPE_END = 11;

// The errno a kernel gives socket() for this family and type, 0 when the
// port makes such a socket.
int socketRefusal(int32_t family, int32_t type) {
    if (family != AF_INET && family != AF_INET6) return EAFNOSUPPORT;
    const int32_t flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
    const int32_t base = type & ~flags;
    if (base < 0 || base >= SOCKET_TYPE_END) return EINVAL;
    if (base != SOCK_STREAM && base != SOCK_DGRAM) return ESOCKTNOSUPPORT;
    return 0;
}

// The application has named the connection with RPC_MAP: only a new
// socket, or an accepted connection not yet handed over, waits for it.
bool mapped(const Connection& c) { return !c.pending || c.connecting || c.listening; }

}  // namespace

DatagramSocket* NetconEthernetTap::datagramOf(PhySocket* rpcSock) const {
    const auto it = newestDatagram_.find(rpcSock);
    return it == newestDatagram_.end() ? nullptr : it->second;
}

void NetconEthernetTap::handleSocketEx(PhySocket* sock, int32_t family, int32_t type) {
    if (const int refused = socketRefusal(family, type)) {
        sendDescriptor(sock->descriptor, -1);
        sendReturnValueOn(sock, -1, refused);
        return;
    }
    if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM) handle_socket(sock, family);
    else openDatagram(sock, family);
}

int NetconEthernetTap::bindableAddress(int socketFamily, const NetconRpcAddress& at, ip_addr_t& out) const {
    if (at.family == AF_UNSPEC) {
        out = anyAddressOf(socketFamily);
        return 0;
    }
    if ((at.family != AF_INET && at.family != AF_INET6) || (socketFamily == AF_INET && at.family == AF_INET6))
        return EAFNOSUPPORT;
    static const uint8_t zero[16] = {};
    if (std::memcmp(at.addr, zero, at.family == AF_INET ? 4 : 16) == 0) {
        out = anyAddressOf(at.family == AF_INET ? AF_INET : socketFamily);
        return 0;
    }
    if (!stackAddressOf(at, out)) return EAFNOSUPPORT;
    if (IP_IS_V4_VAL(out) && ip4Number(out) == 0) {  // ::ffff:0.0.0.0
        out = anyAddressOf(AF_INET);
        return 0;
    }
    // Only the node's own addresses on this network receive anything.
    return iface_.isOwnAddress(out) ? 0 : EADDRNOTAVAIL;
}

bool NetconEthernetTap::onlyConnectedHold(uint16_t port) const {
    for (const auto& k : datagrams_)
        if (k->pcb && k->pcb->local_port == port && !(k->pcb->flags & UDP_FLAGS_CONNECTED)) return false;
    return true;
}

void NetconEthernetTap::handleBindEx(PhySocket* sock, int32_t fd, const NetconRpcAddress& at) {
    const uint16_t port = static_cast<uint16_t>((at.port_be >> 8) | (at.port_be << 8));
    if (DatagramSocket* d = datagramOf(sock)) {
        ip_addr_t ip;
        int e = bindableAddress(d->family, at, ip);
        if (e == 0 && d->pcb->local_port != 0) e = EINVAL;  // bound already
        if (e == 0) {
            // A port held only by connected sockets may be bound again, as
            // a server that connects the socket a client reached it on and
            // binds a new one for the next client does (with SO_REUSEADDR,
            // which the RPC does not carry). The stack then gives each peer's
            // datagrams to its connected socket, the rest to the new one.
            // Any unconnected holder still refuses, as without the option.
            if (port != 0 && onlyConnectedHold(port)) ip_set_option(d->pcb, SOF_REUSEADDR);
            else ip_reset_option(d->pcb, SOF_REUSEADDR);
            const err_t err = moreCalls().udp_bind(d->pcb, &ip, port);
            // Set again at once: the stack lets a bind share a port only
            // when every holder has it.
            ip_set_option(d->pcb, SOF_REUSEADDR);
            if (err != ERR_OK) e = err == ERR_USE ? EADDRINUSE : lwipErrorToErrno(err);
        }
        sendReturnValueOn(sock, e ? -1 : d->pcb->local_port, e);
        return;
    }
    Connection* c = static_cast<Connection*>(sock->uptr);
    if (!c) c = connectionFor(sock, fd);
    if (!c || !c->pcb) {
        sendReturnValueOn(sock, -1, EBADF);
        return;
    }
    ip_addr_t ip;
    int e = bindableAddress(c->family, at, ip);
    if (e == 0 && (c->pcb->state != CLOSED || c->pcb->local_port != 0)) e = EINVAL;
    if (e == 0) {
        // As for the older bind: past TIME_WAIT, as SO_REUSEADDR lets it.
        ip_set_option(c->pcb, SOF_REUSEADDR);
        const err_t err = iface_.stack().tcp_bind(c->pcb, &ip, port);
        ip_reset_option(c->pcb, SOF_REUSEADDR);
        if (err != ERR_OK) e = (err == ERR_MEM || err == ERR_BUF) ? ENOMEM : lwipErrorToErrno(err);
    }
    send_return_value(c, e ? -1 : c->pcb->local_port, e);
}

void NetconEthernetTap::handleConnectEx(PhySocket* sock, int32_t, const NetconRpcAddress& to) {
    if (DatagramSocket* d = datagramOf(sock)) {
        if (to.family == AF_UNSPEC) {
            moreCalls().udp_disconnect(d->pcb);
            sendReturnValueOn(sock, 0, 0);
            return;
        }
        ip_addr_t ip;
        if (!stackAddressOf(to, ip) || (d->family == AF_INET && IP_IS_V6_VAL(ip))) {
            sendReturnValueOn(sock, -1, EAFNOSUPPORT);
            return;
        }
        const uint16_t port = static_cast<uint16_t>((to.port_be >> 8) | (to.port_be << 8));
        const err_t err = moreCalls().udp_connect(d->pcb, &ip, port);
        sendReturnValueOn(sock, err == ERR_OK ? 0 : -1, err == ERR_USE ? EADDRINUSE : lwipErrorToErrno(err));
        return;
    }
    Connection* c = static_cast<Connection*>(sock->uptr);
    ip_addr_t ip;
    if (!stackAddressOf(to, ip) || (c && c->family == AF_INET && IP_IS_V6_VAL(ip))) {
        if (c) send_return_value(c, -1, EAFNOSUPPORT);
        else sendReturnValueOn(sock, -1, EBADF);
        return;
    }
    connectStream(sock, ip, static_cast<uint16_t>((to.port_be >> 8) | (to.port_be << 8)));
}

void NetconEthernetTap::handleNames(PhySocket* sock, int32_t fd) {
    NetconRpcNamesReply r;
    std::memset(&r, 0, sizeof(r));
    r.tag = RPC_NAMES_REPLY;
    const uid_t asker = rpcClients_.ownerOf(sock);
    // The asking RPC connection's own sockets first; then any of the same
    // user's (an accepted connection is asked about under its name on
    // another connection than the listener's).
    const DatagramSocket* d = nullptr;
    const Connection* c = nullptr;
    for (int pass = 0; pass < 2 && !d && !c; ++pass) {
        for (const auto& k : datagrams_)
            if (!k->awaitingMap && k->perceived_fd == fd && (pass ? k->owner == asker : k->rpcSock == sock)) d = k.get();
        if (d) break;
        for (auto it = connections_.rbegin(); it != connections_.rend() && !c; ++it)
            if (mapped(**it) && (*it)->perceived_fd == fd && (pass ? (*it)->owner == asker : (*it)->rpcSock == sock))
                c = it->get();
    }
    if (d) {
        r.local = rpcAddressOf(d->pcb->local_ip, d->pcb->local_port, d->family);
        if (d->pcb->flags & UDP_FLAGS_CONNECTED)
            r.peer = rpcAddressOf(d->pcb->remote_ip, d->pcb->remote_port, d->family);
    } else if (c && c->pcb) {
        r.local = rpcAddressOf(c->pcb->local_ip, c->pcb->local_port, c->family);
        if (!c->connecting && c->pcb->state != CLOSED && c->pcb->state != LISTEN)  // as a kernel: not while connecting
            r.peer = rpcAddressOf(c->pcb->remote_ip, c->pcb->remote_port, c->family);
    } else if (c) {
        r.local.family = static_cast<uint16_t>(c->family);  // joined to this host: no block holds its names
    } else {
        const int ended = ended_.endOf(asker, fd, endedClockMs());
        r.err = ended ? ended : EBADF;
    }
    if (::send(sock->descriptor, &r, sizeof(r), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(r)))
        netconTrace(2, " handleNames(): the reply could not be written\n");
}

bool NetconEthernetTap::mapDatagram(PhySocket* sock, int32_t fd) {
    DatagramSocket* d = datagramOf(sock);
    if (!d || !d->awaitingMap) return false;
    d->perceived_fd = fd;
    d->awaitingMap = false;
    return true;
}

void NetconEthernetTap::openDatagram(PhySocket* sock, int family) {
    const uid_t owner = rpcClients_.ownerOf(sock);
    struct udp_pcb* pcb = moreCalls().udp_new_ip_type(family == AF_INET6 ? IPADDR_TYPE_ANY : IPADDR_TYPE_V4);
    int e = pcb ? 0 : ENOMEM;
    // Also for the port a first send or connect picks, so that it can be
    // shared once connected (see handleBindEx).
    if (pcb) ip_set_option(pcb, SOF_REUSEADDR);
    if (e == 0 && !RpcClientBudget::take(owner)) {
        netconTrace(1, " openDatagram(): user %u holds %u descriptors of the service already, refused\n",
                    static_cast<unsigned>(owner), RpcClientBudget::held(owner));
        e = EMFILE;
    }
    int fds[2] = {-1, -1};
    if (e == 0 && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        e = errno;
        RpcClientBudget::give(owner);
    }
    PhySocket* data = nullptr;
    std::unique_ptr<DatagramSocket> owned(new DatagramSocket(this, ++lastConnectionId_, family));
    if (e == 0) {
        setNonBlocking(fds[0]);
        data = phy_.adopt(fds[0], owned.get());
        if (!data) {
            // The loop is full: a socket it cannot watch would never move data.
            ::close(fds[0]);
            ::close(fds[1]);
            RpcClientBudget::give(owner);
            e = EMFILE;
        }
    }
    if (e != 0) {
        if (pcb) moreCalls().udp_remove(pcb);
        sendDescriptor(sock->descriptor, -1);
        sendReturnValueOn(sock, -1, e);
        return;
    }
    DatagramSocket* d = owned.get();
    d->pcb = pcb;
    d->dataSock = data;
    d->owner = owner;
    d->charged = true;
    d->rpcSock = sock;
    moreCalls().udp_recv(pcb, &NetconEthernetTap::udpReceived, d);
    datagrams_.push_back(std::move(owned));
    datagramByData_[data] = d;
    // The newest socket of this RPC connection: later binds and connects
    // on it are for this one.
    sock->uptr = nullptr;
    newestDatagram_[sock] = d;
    datagramSocketCount_.store(static_cast<unsigned>(datagrams_.size()));
    const ssize_t sent = sendDescriptor(sock->descriptor, fds[1]);
    ::close(fds[1]);
    if (sent <= 0) closeDatagram(d);
}

void NetconEthernetTap::closeDatagram(DatagramSocket* d) {
    if (d->pcb) {
        moreCalls().udp_recv(d->pcb, nullptr, nullptr);
        moreCalls().udp_remove(d->pcb);
        d->pcb = nullptr;
    }
    if (d->dataSock) {
        datagramByData_.erase(d->dataSock);
        const int fd = d->dataSock->descriptor;
        phy_.close(d->dataSock, false);
        if (fd >= 0) ::close(fd);
        d->dataSock = nullptr;
    }
    if (d->charged) RpcClientBudget::give(d->owner);
    d->charged = false;
    for (auto it = newestDatagram_.begin(); it != newestDatagram_.end();) {
        if (it->second == d) it = newestDatagram_.erase(it);
        else ++it;
    }
    datagrams_.remove_if([d](const std::unique_ptr<DatagramSocket>& k) { return k.get() == d; });
    datagramSocketCount_.store(static_cast<unsigned>(datagrams_.size()));
}

}  // namespace kv
