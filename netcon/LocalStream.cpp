// Connections from a port's applications to the port's own address (or
// 127/8, or 0.0.0.0): joined to one of the port's listeners directly. The
// stack would send such a connection's segments through its loopback path,
// which needs a thread of the stack's own that the port never runs. Port's
// thread, stack lock held.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "netcon/LwipStack.hpp"
#include "netcon/NetconEthernetTap.hpp"
#include "netcon/NetconTrace.hpp"

namespace kv {

void NetconEthernetTap::connectLocally(Connection* c, uint16_t port) {
    Connection* listener = nullptr;
    for (const auto& k : connections_)
        if (k->listening && k->pcb && k->pcb->local_port == port) {
            listener = k.get();
            break;
        }
    // As a kernel answers a connect to a local port nobody listens on.
    Connection* accepted = listener ? acceptInto(listener) : nullptr;
    if (!accepted) {
        send_return_value(c, -1, ECONNREFUSED);
        return;
    }
    // The control block is not needed (a bound one frees its port too); a
    // block that never left CLOSED is freed by tcp_close at once.
    iface_.stack().tcp_arg(c->pcb, nullptr);
    if (iface_.stack().tcp_close(c->pcb) != ERR_OK) iface_.stack().tcp_abort(c->pcb);
    c->pcb = nullptr;
    c->local = accepted;
    accepted->local = c;
    netconTrace(2, " connectLocally(): port %u\n", port);
    if (!send_return_value(c, 0, 0)) return;  // closed both
    // Bytes written before the connect go first.
    pumpLocal(c);
    if (isOpen(accepted)) phy_.watchReadable(accepted->dataSock, true);
}

void NetconEthernetTap::pumpLocal(Connection* from) {
    Connection* to = from->local;
    if (!to || !from->dataSock || !to->dataSock) return;
    if (!from->appClosed && !from->outgoing.full()) {
        const ssize_t n = from->outgoing.readFrom(from->dataSock->descriptor);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) from->appClosed = true;
    }
    while (!from->outgoing.empty()) {
        const ssize_t w = ::send(to->dataSock->descriptor, from->outgoing.front(), from->outgoing.frontLength(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            from->outgoing.consume(static_cast<size_t>(w));
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // The reader has gone entirely: what it would have read is lost, as
        // on a kernel, and the writer's stream ends.
        closeConnection(from);
        return;
    }
    phy_.watchWritable(to->dataSock, !from->outgoing.empty());
    phy_.watchReadable(from->dataSock, !from->appClosed && !from->outgoing.full());
    if (from->appClosed && from->outgoing.empty() && !from->finSent) {
        ::shutdown(to->dataSock->descriptor, SHUT_WR);  // the partner reads the end of the stream
        from->finSent = true;
    }
    if (from->finSent && to->finSent) closeConnection(from);
}

}  // namespace kv
