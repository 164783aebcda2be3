// The application RPC of a port: the event loop's handlers, the requests
// and their replies, and the hand-over of accepted connections. Everything
// here runs on the port's thread with the stack lock held (a StackGuard at
// each event-loop entry; stack callbacks already run inside).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "netcon/InboundFrameFilter.hpp"
#include "netcon/LwipMoreCalls.hpp"
#include "netcon/LwipStack.hpp"
#include "netcon/NetconEthernetTap.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/NetconTrace.hpp"
#include "netcon/RpcAccess.hpp"
#include "netcon/RpcAddress.hpp"
#include "netcon/RpcClientBudget.hpp"
#include "netcon/RpcDescriptor.hpp"
#include "netcon/RpcFramer.hpp"
#include "netcon/StackGuard.hpp"
#include "netcon/StreamWindow.hpp"

namespace kv {

namespace {

// Copied byte by byte because p points into a received buffer at whatever offset the message has
// there, with no promise of int alignment. The value is taken in host byte order, as both ends run
// on the same machine.
int32_t readInt(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Gives 1 when the byte went out and -1 otherwise. It does not block, so an application that has
// stopped reading cannot stall the port's thread.
ssize_t sendSignalByte(PhySocket* s) {
    if (!s || s->descriptor < 0) return -1;
    const char z = NETCON_RPC_SIGNAL_BYTE;
    return ::send(s->descriptor, &z, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// ---- event loop ----------------------------------------------------------

void NetconEthernetTap::phyOnUnixAccept(PhySocket*, void**, PhySocket* s, void**) {
    netconTrace(2, " phyOnUnixAccept(): accepting new connection\n");
    switch (rpcClients_.admit(s, listeners_.group())) {
        case RpcClients::Admission::ADMITTED:
            noteCounts();
            return;
        case RpcClients::Admission::ALREADY_KNOWN:
            return;
        case RpcClients::Admission::OVER_BUDGET:
            // A program's first request is always RPC_SOCKET: its failure,
            // queued before the close, tells the program EMFILE rather than a
            // port gone away. The descriptor is not kept for it.
            sendDescriptor(s->descriptor, -1);
            sendReturnValueOn(s, -1, EMFILE);
            phy_.close(s, false);
            return;
        case RpcClients::Admission::NOT_ALLOWED:
            phy_.close(s, false);
            return;
    }
}

void NetconEthernetTap::phyOnUnixClose(PhySocket* s, void** uptr) {
    StackGuard g(iface_);
    netconTrace(2, " phyOnUnixClose(sock=0x%p, uptr=0x%p)\n", static_cast<void*>(s), *uptr);
    rpcClients_.forget(s);
    // A datagram socket lives on by its data socket alone.
    newestDatagram_.erase(s);
    for (auto& d : datagrams_)
        if (d->rpcSock == s) d->rpcSock = nullptr;
    Connection* current = static_cast<Connection*>(*uptr);
    *uptr = nullptr;
    for (auto& c : connections_)
        if (c->rpcSock == s) c->rpcSock = nullptr;
    // The current connection goes with its RPC socket only while the
    // application still waits on it (a socket never connected, a connect in
    // progress) or could only use it through it (a listener). An open
    // stream ends by its data socket instead, after the bytes already
    // written have gone out: closing here would cut them off.
    if (current && !current->local &&
        (current->listening || current->pending || !current->pcb || current->pcb->state != ESTABLISHED))
        closeConnection(current);
    noteCounts();
}

void NetconEthernetTap::phyOnUnixData(PhySocket* s, void**, void* data, unsigned long len) {
    StackGuard g(iface_);
    const RpcFramer::Outcome outcome =
        rpcClients_.feed(s, static_cast<const uint8_t*>(data), len, [this, s](const uint8_t* m, size_t size) {
            handleOne(s, m, size);
            return s->kind != PhySocketKind::Closed;
        });
    if (outcome == RpcFramer::Outcome::UNKNOWN_COMMAND)
        netconTrace(2, "RPC: a request of an unknown command, dropped with what was read with it\n");
}

void NetconEthernetTap::phyOnFileDescriptorActivity(PhySocket* s, void** uptr, bool readable, bool writable) {
    StackGuard g(iface_);
    if (!datagramByData_.empty()) {
        const auto datagram = datagramByData_.find(s);
        if (datagram != datagramByData_.end()) {
            if (readable) datagramActivity(datagram->second);
            return;
        }
    }
    Connection* c = static_cast<Connection*>(*uptr);
    if (!c) return;
    if (c->local) {
        // Writable: the partner's bytes can go on; readable: ours can.
        if (writable) pumpLocal(c->local);
        if (readable && isOpen(c) && c->local) pumpLocal(c);
        return;
    }
    if (writable) {
        if (c->held) deliverHeld(c);
        else phy_.watchWritable(c->dataSock, false);
        if (!isOpen(c)) return;
    }
    if (!readable) return;
    if (c->listening) {
        // The application only ever closes its listening end.
        char byte;
        const ssize_t n = ::recv(c->dataSock->descriptor, &byte, 1, MSG_DONTWAIT);
        if (n == 0) closeConnection(c);
        return;
    }
    handle_write(c);
}

// ---- messages ------------------------------------------------------------

void NetconEthernetTap::handleOne(PhySocket* sock, const uint8_t* m, unsigned long len) {
    NetconRpcHeader h;
    std::memcpy(&h, m, sizeof(h));
    h.timestamp[NETCON_RPC_TIMESTAMP_SIZE - 1] = '\0';
    netconTrace(2, "\n\nRPC: (pid=%d, tid=%d, rpc_count=%d, timestamp=%s, cmd=%d\n", h.pid, h.tid, h.rpc_count,
                h.timestamp, h.command);
    const uint8_t* p = m + NETCON_RPC_HEADER_SIZE;
    switch (h.command) {
        case RPC_SOCKET:
            netconTrace(2, "RPC_SOCKET\n");
            if (h.rpc_count == lastRpcCount_) netconTrace(2, "Detected repeat RPC.\n");
            else lastRpcCount_ = h.rpc_count;
            handle_socket(sock);
            break;
        case RPC_CONNECT:
            netconTrace(2, "RPC_CONNECT\n");
            handle_connect(sock, static_cast<uint16_t>(p[6] | (p[7] << 8)), p + 8);
            break;
        case RPC_BIND:
            netconTrace(2, "RPC_BIND\n");
            handle_bind(sock, readInt(p), static_cast<uint16_t>(p[6] | (p[7] << 8)), p + 8);
            break;
        case RPC_LISTEN:
            netconTrace(2, "RPC_LISTEN\n");
            handle_listen(sock, readInt(p), readInt(p + 4));
            break;
        case RPC_MAP:
            netconTrace(2, "RPC_MAP (len = %lu)\n", len);
            if (!mapDatagram(sock, readInt(p))) handle_retval(sock, h.rpc_count, readInt(p));
            break;
        case RPC_MAP_REQ:
            netconTrace(2, "RPC_MAP_REQ\n");
            handle_map_request(sock, readInt(p));
            break;
        case RPC_SOCKET_EX:
            handleSocketEx(sock, readInt(p), readInt(p + 4));
            break;
        case RPC_CONNECT_EX:
        case RPC_BIND_EX: {
            NetconRpcAddress a;
            std::memcpy(&a, p + 4, sizeof(a));
            if (h.command == RPC_BIND_EX) handleBindEx(sock, readInt(p), a);
            else handleConnectEx(sock, readInt(p), a);
            break;
        }
        case RPC_NAMES:
            handleNames(sock, readInt(p));
            break;
        default:
            break;
    }
    noteCounts();
}

Connection* NetconEthernetTap::connectionFor(PhySocket* sock, int32_t fd) const {
    // Numbers may repeat on one RPC socket (processes sharing it): the
    // socket's current connection first, then the newest.
    Connection* current = static_cast<Connection*>(sock->uptr);
    if (current && current->perceived_fd == fd && current->rpcSock == sock) return current;
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
        if ((*it)->perceived_fd == fd && (*it)->rpcSock == sock) return it->get();
    return nullptr;
}

// Also used directly when there is no connection to answer for. A short write counts as failure,
// because the client could not tell where such a reply ends.
bool NetconEthernetTap::sendReturnValueOn(PhySocket* sock, int32_t retval, int32_t err) {
    if (!sock || sock->descriptor < 0) return false;
    netconTrace(2, " send_return_value(): fd = %d, retval = %d, errno = %d\n", sock->descriptor, retval, err);
    NetconRpcRetval r;
    r.tag = RPC_RETVAL;
    r.retval = retval;
    r.err = err;
    return ::send(sock->descriptor, &r, sizeof(r), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(r));
}

bool NetconEthernetTap::send_return_value(Connection* c, int32_t retval, int32_t err) {
    if (!c->rpcSock) return true;
    if (!sendReturnValueOn(c->rpcSock, retval, err)) {
        netconTrace(2, " Unable to send return value to the intercept. Closing connection\n");
        closeConnection(c);
        return false;
    }
    c->pending = false;
    return true;
}

void NetconEthernetTap::handle_socket(PhySocket* sock, int family) {
    newestDatagram_.erase(sock);
    struct tcp_pcb* pcb = family == AF_INET6 ? moreCalls().tcp_new_ip_type(IPADDR_TYPE_ANY) : iface_.stack().tcp_new();
    netconTrace(2, " handle_socket(): pcb=%p\n", static_cast<void*>(pcb));
    if (!pcb) {
        sendDescriptor(sock->descriptor, -1);
        netconTrace(0, " handle_socket(): Memory not available for new PCB\n");
        sendReturnValueOn(sock, -1, ENOMEM);
        return;
    }
    const uid_t owner = rpcClients_.ownerOf(sock);
    if (!RpcClientBudget::take(owner)) {
        netconTrace(1, " handle_socket(): user %u holds %u descriptors of the service already, refused\n",
                    static_cast<unsigned>(owner), RpcClientBudget::held(owner));
        iface_.stack().tcp_abort(pcb);
        sendDescriptor(sock->descriptor, -1);
        sendReturnValueOn(sock, -1, EMFILE);
        return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        const int e = errno;
        RpcClientBudget::give(owner);
        iface_.stack().tcp_abort(pcb);
        sendDescriptor(sock->descriptor, -1);
        sendReturnValueOn(sock, -1, e);
        return;
    }
    netconTrace(2, " handle_socket(): socketpair = {%d, %d}\n", fds[0], fds[1]);
    setNonBlocking(fds[0]);
    std::unique_ptr<Connection> owned(new Connection(this, ++lastConnectionId_));
    Connection* c = owned.get();
    c->dataSock = phy_.adopt(fds[0], c);
    if (!c->dataSock) {
        // The loop is full: a socket it cannot watch would never move data.
        ::close(fds[0]);
        ::close(fds[1]);
        RpcClientBudget::give(owner);
        iface_.stack().tcp_abort(pcb);
        sendDescriptor(sock->descriptor, -1);
        sendReturnValueOn(sock, -1, EMFILE);
        return;
    }
    c->owner = owner;
    c->family = family;
    c->charged = true;
    sock->uptr = c;
    c->rpcSock = sock;
    c->pcb = pcb;
    c->their_fd = fds[1];
    iface_.stack().tcp_arg(pcb, c);
    connections_.push_back(std::move(owned));
    const ssize_t sent = sendDescriptor(sock->descriptor, fds[1]);
    ::close(fds[1]);
    if (sent <= 0) {
        closeConnection(c);
        return;
    }
    c->pending = true;
}

void NetconEthernetTap::handle_retval(PhySocket* sock, int32_t rpcCount, int32_t fd) {
    netconTrace(2, " handle_retval()\n");
    Connection* c = static_cast<Connection*>(sock->uptr);
    if (!c || !c->pending) {
        // An accepted connection is not the socket's current one; it is
        // mapped by the first RPC_MAP on the listener's RPC socket.
        c = nullptr;
        for (const auto& k : connections_)
            if (k->rpcSock == sock && k->accepted && k->pending) {
                c = k.get();
                break;
            }
        if (!c) return;
    }
    c->pending = false;
    c->perceived_fd = fd;
    ended_.forget(c->owner, fd);
    if (rpcCount == lastRpcCount_) netconTrace(2, " handle_retval(): Detected repeat RPC.\n");
    else lastRpcCount_ = rpcCount;
    netconTrace(2, " handle_retval(): connection %llu - Mapping [our=%d -> their=%d]\n",
                static_cast<unsigned long long>(c->id), fd, c->their_fd);
    // Another connection may be mapped under the same number: live in
    // another process (fork per connection, pre-fork), or closed by its
    // application with bytes still on their way. Neither is touched here
    // (nor ever written into to find out): each ends by its own data
    // socket, after the last byte.
}

void NetconEthernetTap::handle_map_request(PhySocket* sock, int32_t fd) {
    netconTrace(4, " handle_map_request()\n");
    Connection* c = connectionFor(sock, fd);
    if (c) netconTrace(2, " handle_map_request(their=%d): MAPPED (to %d)\n", fd, c->their_fd);
    else netconTrace(2, " handle_map_request(their=%d): NOT MAPPED\n", fd);
    // The answer is 1 for mapped and 0 for not mapped, with no errno in either case. uptr may be
    // null here, which closeConnection accepts.
    if (!sendReturnValueOn(sock, c ? 1 : 0, 0)) closeConnection(static_cast<Connection*>(sock->uptr));
}

void NetconEthernetTap::handle_bind(PhySocket* sock, int32_t fd, uint16_t portBe, const uint8_t* addr) {
    const uint16_t port = static_cast<uint16_t>((portBe >> 8) | (portBe << 8));
    Connection* c = connectionFor(sock, fd);
    netconTrace(2, " handle_bind(%d)\n", fd);
    if (!c || !c->pcb) {
        netconTrace(2, " handle_bind(): can't locate connection for PCB\n");
        sendReturnValueOn(sock, -1, EBADF);
        return;
    }
    // A bound block stays CLOSED until it listens or connects: its port
    // tells that it was bound already.
    if (c->pcb->state != CLOSED || c->pcb->local_port != 0) {
        netconTrace(2, " handle_bind(): PCB (%p) not in CLOSED state. Ignoring BIND request.\n",
                    static_cast<void*>(c->pcb));
        send_return_value(c, -1, EINVAL);
        return;
    }
    // Bound to the interface's own address, whatever the application named:
    // the stack has no other address to receive on.
    const InetAddress& own = iface_.address();
    if (!own.isV4()) {
        send_return_value(c, -1, EADDRNOTAVAIL);
        return;
    }
    const uint8_t* b = own.ipBytes();
    ip_addr_t ip;
    IP_ADDR4(&ip, b[0], b[1], b[2], b[3]);
    // Another listener on the port, or a socket bound to it and not yet
    // listening, refuses the bind, as on a kernel; the option below lets
    // the bind past everything else. One on an IPv6 address only is no
    // rival for this IPv4 one (one on [::] takes both families and is).
    for (const auto& o : connections_) {
        if (port == 0 || o.get() == c || !o->pcb || o->pcb->local_port != port) continue;
        if (IP_IS_V6_VAL(o->pcb->local_ip)) continue;
        if (o->listening || o->pcb->state == CLOSED) {
            send_return_value(c, -1, EADDRINUSE);
            return;
        }
    }
    // A restarted server finds its port's last connections closing or
    // waiting out TIME_WAIT. The RPC carries no SO_REUSEADDR, which servers
    // nearly always set, so every bind looks past those as that option lets
    // it. It stays on the socket, so that the connections it accepts carry
    // it too and never stop the next server's bind; live sockets are
    // refused above instead.
    ip_set_option(c->pcb, SOF_REUSEADDR);
    const err_t err = iface_.stack().tcp_bind(c->pcb, &ip, port);
    if (err != ERR_OK) ip_reset_option(c->pcb, SOF_REUSEADDR);
    if (err == ERR_OK) {
        send_return_value(c, 0, 0);
        return;
    }
    netconTrace(2, " handle_bind(): error binding to %d.%d.%d.%d : %d\n", addr[0], addr[1], addr[2], addr[3], port);
    netconTrace(2, " handle_bind(): err = %d\n", err);
    send_return_value(c, -1, (err == ERR_MEM || err == ERR_BUF) ? ENOMEM : lwipErrorToErrno(err));
}

void NetconEthernetTap::handle_listen(PhySocket* sock, int32_t fd, int32_t backlog) {
    netconTrace(3, " handle_listen(their=%d):\n", fd);
    Connection* c = connectionFor(sock, fd);
    if (!c || !c->pcb) {
        netconTrace(2, " handle_listen(): unable to locate connection object\n");
        sendReturnValueOn(sock, -1, EBADF);
        return;
    }
    netconTrace(3, " handle_listen(our=%d -> their=%d)\n", c->their_fd, fd);
    if (c->listening) {
        // listen() on a listening socket only changes its backlog.
        netconTrace(2, " handle_listen(): PCB is already in listening state.\n");
        send_return_value(c, 0, 0);
        return;
    }
    if (c->pcb->state != CLOSED) {
        send_return_value(c, -1, EINVAL);
        return;
    }
    struct tcp_pcb* listening = iface_.stack().tcp_listen_with_backlog(c->pcb, static_cast<u8_t>(backlog & 0xff));
    if (!listening) {
        send_return_value(c, -1, ENOMEM);
        return;
    }
    c->pcb = listening;
    iface_.stack().tcp_arg(listening, c);
    iface_.stack().tcp_accept(listening, &NetconEthernetTap::nc_accept);
    c->listening = true;
    c->pending = true;
    send_return_value(c, 0, 0);
}

void NetconEthernetTap::handle_connect(PhySocket* sock, uint16_t portBe, const uint8_t* addr) {
    ip_addr_t ip;
    IP_ADDR4(&ip, addr[0], addr[1], addr[2], addr[3]);
    connectStream(sock, ip, static_cast<uint16_t>((portBe >> 8) | (portBe << 8)));
}

void NetconEthernetTap::connectStream(PhySocket* sock, const ip_addr_t& to, uint16_t port) {
    netconTrace(2, " handle_connect()\n");
    Connection* c = static_cast<Connection*>(sock->uptr);
    if (!c || !c->pcb) {
        netconTrace(2, " handle_connect(): could not locate PCB based on their fd\n");
        sendReturnValueOn(sock, -1, EBADF);
        return;
    }
    if (c->listening || c->local) {
        send_return_value(c, -1, EISCONN);
        return;
    }
    const bool toThisHost = IP_IS_V4_VAL(to) ? isThisHost(ip4Number(to), iface_.ownAddress())
                                             : (isLoopbackOrAny6(to) || iface_.isOwnAddress(to));
    if (toThisHost) {
        if (c->pcb->state != CLOSED) send_return_value(c, -1, c->connecting ? EALREADY : EISCONN);
        else connectLocally(c, port);
        return;
    }
    iface_.stack().tcp_arg(c->pcb, c);
    iface_.stack().tcp_sent(c->pcb, &NetconEthernetTap::nc_sent);
    iface_.stack().tcp_recv(c->pcb, &NetconEthernetTap::nc_recved);
    iface_.stack().tcp_err(c->pcb, &NetconEthernetTap::nc_err);
    const err_t err = iface_.stack().tcp_connect(c->pcb, &to, port, &NetconEthernetTap::nc_connected);
    if (err >= 0) {
        c->pending = true;
        c->connecting = true;
        return;
    }
    netconTrace(2, " handle_connect(): unable to connect (err = %d)\n", err);
    send_return_value(c, -1, (err == ERR_MEM || err == ERR_BUF) ? EAGAIN : lwipErrorToErrno(err));
}

// ---- accepting -----------------------------------------------------------

Connection* NetconEthernetTap::acceptInto(Connection* l) {
    if (!l->rpcSock || !l->dataSock) return nullptr;  // no one to hand the connection to
    if (!RpcClientBudget::take(l->owner)) {
        netconTrace(1, " nc_accept(): user %u holds %u descriptors of the service already, refused\n",
                    static_cast<unsigned>(l->owner), RpcClientBudget::held(l->owner));
        return nullptr;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        RpcClientBudget::give(l->owner);
        // Nothing goes to the application, which asked for nothing: this
        // connection is refused and the next one may fare better.
        netconTrace(1, " nc_accept(): unable to create socketpair: %s\n", std::strerror(errno));
        return nullptr;
    }
    setNonBlocking(fds[0]);
    std::unique_ptr<Connection> owned(new Connection(this, ++lastConnectionId_));
    Connection* n = owned.get();
    n->dataSock = phy_.adopt(fds[0], n);
    if (!n->dataSock) {
        ::close(fds[0]);
        ::close(fds[1]);
        RpcClientBudget::give(l->owner);
        return nullptr;
    }
    n->owner = l->owner;
    n->family = l->family;
    n->charged = true;
    n->rpcSock = l->rpcSock;
    n->their_fd = fds[1];
    n->accepted = true;
    connections_.push_back(std::move(owned));
    netconTrace(2, " nc_accept(): socketpair = {%d, %d}\n", fds[0], fds[1]);
    bool handedOver = sendSignalByte(l->dataSock) == 1;
    if (!handedOver) netconTrace(2, " nc_accept(): Error: [send(listening_fd,...) = MSG_NOSIGNAL].\n");
    else if (sendDescriptor(l->rpcSock->descriptor, fds[1]) <= 0) {
        netconTrace(2, " nc_accept(%d): unable to send fd to client\n", l->perceived_fd);
        handedOver = false;
    }
    ::close(fds[1]);
    if (!handedOver) {
        closeConnection(n);
        return nullptr;
    }
    n->pending = true;
    noteCounts();
    return n;
}

err_t NetconEthernetTap::nc_accept(void* arg, struct tcp_pcb* newPcb, err_t err) {
    netconTrace(2, " nc_accept()\n");
    Connection* l = static_cast<Connection*>(arg);
    if (!l || err != ERR_OK || !newPcb) {
        netconTrace(2, " nc_accept(%d): can't locate Connection object for PCB.\n", l ? l->perceived_fd : -1);
        return ERR_VAL;  // the stack aborts the new block
    }
    NetconEthernetTap* tap = l->tap;
    if (!l->pcb || l->pcb->state != LISTEN) {
        netconTrace(0, "Assertion \"%s\" failed in %s\n", "pcb->state == LISTEN (called for wrong pcb?)",
                    "netcon/NetconEthernetTap");
        return ERR_VAL;
    }
    Connection* n = tap->acceptInto(l);
    if (!n) return ERR_VAL;  // the stack resets the new connection
    n->pcb = newPcb;
    tap->iface_.stack().tcp_arg(newPcb, n);
    tap->iface_.stack().tcp_recv(newPcb, &NetconEthernetTap::nc_recved);
    tap->iface_.stack().tcp_err(newPcb, &NetconEthernetTap::nc_err);
    tap->iface_.stack().tcp_sent(newPcb, &NetconEthernetTap::nc_sent);
    widenStreamWindows(tap->iface_.stack(), newPcb);
    tap->noteCounts();
    return ERR_OK;
}

}  // namespace kv
