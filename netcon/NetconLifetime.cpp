// How a port's connections and RPC sockets end: closing one (with its
// local partner), the periodic check for listeners whose applications
// have gone, and the port's own end. Port's thread, stack lock held.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "netcon/DataSocket.hpp"
#include "netcon/LwipStack.hpp"
#include "netcon/NetconEthernetTap.hpp"
#include "netcon/NetconTrace.hpp"
#include "netcon/RpcClientBudget.hpp"
#include "netcon/StackGuard.hpp"
#include "netcon/StreamWindow.hpp"

namespace kv {

void NetconEthernetTap::closeConnection(Connection* c) {
    lastCloseAborted_ = false;
    if (!c) return;
    netconTrace(2, " closeConnection(%p, %d)\n", static_cast<void*>(c->pcb), c->dataSock ? c->dataSock->descriptor : -1);
    // The two ends of a connection to this host go together: the other
    // application then sees its stream end.
    Connection* partner = c->local;
    if (partner) {
        partner->local = nullptr;
        c->local = nullptr;
    }
    if (c->held) {
        iface_.stack().pbuf_free(c->held);
        c->held = nullptr;
        c->heldBytes = 0;
    }
    if (c->deliveryQueued) {
        std::replace(deliveryQueue_.begin(), deliveryQueue_.end(), c, static_cast<Connection*>(nullptr));
        c->deliveryQueued = false;
    }
    if (c->pcb) {
        // No callback may reach the connection once it is freed.
        iface_.stack().tcp_arg(c->pcb, nullptr);
        if (c->listening) {
            iface_.stack().tcp_accept(c->pcb, nullptr);
        } else {
            iface_.stack().tcp_recv(c->pcb, nullptr);
            iface_.stack().tcp_sent(c->pcb, nullptr);
            iface_.stack().tcp_err(c->pcb, nullptr);
        }
        if (!c->listening) settleReceiveWindowForClose(c->pcb);
        if (iface_.stack().tcp_close(c->pcb) != ERR_OK) {
            // Out of memory for the FIN: reset the connection instead of
            // leaving the block behind.
            netconTrace(0, " closeConnection(): Error while calling tcp_close()\n");
            iface_.stack().tcp_abort(c->pcb);
            lastCloseAborted_ = true;
        }
        c->pcb = nullptr;
    }
    if (c->dataSock) {
        const int fd = c->dataSock->descriptor;
        phy_.close(c->dataSock, false);
        if (fd >= 0) ::close(fd);
        c->dataSock = nullptr;
    }
    if (c->charged) RpcClientBudget::give(c->owner);
    c->charged = false;
    if (c->rpcSock && c->rpcSock->uptr == c) c->rpcSock->uptr = nullptr;
    for (PhySocket* s : rpcClients_.sockets())
        if (s->uptr == c) s->uptr = nullptr;
    connections_.remove_if([c](const std::unique_ptr<Connection>& k) { return k.get() == c; });
    noteCounts();
    if (partner) closeConnection(partner);
}

bool NetconEthernetTap::isOpen(const Connection* c) const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [c](const std::unique_ptr<Connection>& k) { return k.get() == c; });
}

void NetconEthernetTap::closeRpcSocket(PhySocket* sock) {
    netconTrace(2, " tap_thread(): closing RPC (%d)\n", sock->descriptor);
    rpcClients_.unlist(sock);
    phy_.close(sock, true);
    noteCounts();
}

void NetconEthernetTap::connectionCheck() {
    StackGuard g(iface_);
    // Only looks: bytes in a listener's socket are the application's.
    // RPC connections are not judged here: one that has not asked anything
    // yet may belong to a thread descheduled between its connect and its
    // first request, and closing it would fail that request (ENETDOWN). An
    // RPC connection ends when its client closes it (the event loop reads
    // the end of stream), and what a user's clients hold is bounded by
    // their share of descriptors.
    std::vector<Connection*> listeners;
    for (const auto& c : connections_)
        if (c->listening && c->dataSock && applicationHungUp(c->dataSock)) listeners.push_back(c.get());
    for (Connection* c : listeners) {
        netconTrace(2, " tap_thread(): Listening socketpair closed. Removing RPC connection (%d)\n",
                    c->dataSock->descriptor);
        closeConnection(c);
    }
}

void NetconEthernetTap::closeAll() {
    StackGuard g(iface_);
    while (!rpcClients_.sockets().empty()) closeRpcSocket(rpcClients_.sockets().front());
    while (!connections_.empty()) closeConnection(connections_.front().get());
    while (!datagrams_.empty()) closeDatagram(datagrams_.front().get());
}

}  // namespace kv
