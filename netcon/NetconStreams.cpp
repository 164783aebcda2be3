// The stream bridge of a port: bytes from an application's socket into its
// control block, and what the stack received out to the application, with
// each side's end of stream. Port's thread, stack lock held.
#include <sys/socket.h>
#include <sys/uio.h>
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

namespace {

// Buffers of the stack handed to the application's socket in one call.
constexpr unsigned NETCON_DELIVER_IOVECS = 64;
// Reads of one application's socket per call of handle_write.
constexpr int NETCON_WRITE_ROUNDS = 4;

}  // namespace

void NetconEthernetTap::handle_write(Connection* c) {
    if (!c->pcb || !c->dataSock) {
        netconTrace(2, " handle_write(): conn->pcb == NULL. Failed to write.\n");
        phy_.watchReadable(c->dataSock, false);
        return;
    }
    // Read and hand to the stack while both go on, a few rounds at most so
    // that one busy connection does not hold up the loop.
    for (int round = 0; round < NETCON_WRITE_ROUNDS; ++round) {
        bool readMore = false;
        if (!c->appClosed && !c->outgoing.full()) {
            const ssize_t n = c->outgoing.readFrom(c->dataSock->descriptor);
            if (n > 0) {
                readMore = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The application closed its end: the stream ends once the
                // bytes already read are with the stack.
                c->appClosed = true;
                phy_.watchReadable(c->dataSock, false);
            }
        }
        // Never connected and never to be: what the application wrote
        // before closing has nowhere to go, and nothing else would ever
        // free it.
        if (c->appClosed && !c->connecting && c->pcb->state == CLOSED) {
            closeConnection(c);
            return;
        }
        if (c->outgoing.empty() || c->pcb->state == CLOSED) break;
        while (!c->outgoing.empty()) {
            const size_t room = std::min<size_t>(c->pcb->snd_buf, 0xffff);
            const size_t n = std::min(c->outgoing.frontLength(), room);
            if (n == 0) break;
            const err_t err =
                iface_.stack().tcp_write(c->pcb, c->outgoing.front(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
            if (err != ERR_OK) {
                if (err != ERR_MEM) netconTrace(2, " handle_write(): error while writing to PCB, (err = %d)\n", err);
                break;
            }
            c->outgoing.consume(n);
        }
        if (!readMore || !c->outgoing.empty()) break;  // the stack or the application has no more now
    }
    // One output per call, after everything this call wrote.
    if (c->pcb->state != CLOSED) iface_.stack().tcp_output(c->pcb);
    // A full buffer is read again once the stack acknowledges data (nc_sent).
    if (c->outgoing.full()) phy_.watchReadable(c->dataSock, false);
    if (c->appClosed && c->outgoing.empty() && !c->finSent) {
        if (c->peerClosed) {
            closeConnection(c);
        } else if (iface_.stack().tcp_shutdown(c->pcb, 0, 1) == ERR_OK) {
            c->finSent = true;  // the peer's direction goes on
        } else {
            closeConnection(c);
        }
    }
}

void NetconEthernetTap::peerStreamEnded(Connection* c) {
    if (c->appClosed) {
        closeConnection(c);
        return;
    }
    // The application reads the end of the stream and may still write.
    if (!c->eofPassed && c->dataSock) ::shutdown(c->dataSock->descriptor, SHUT_WR);
    c->eofPassed = true;
}

void NetconEthernetTap::deliverHeld(Connection* c) {
    uint32_t sent = 0;
    bool failed = false;
    while (c->held) {
        // Pieces with nothing to pass on go at once, so a chain that is
        // all passed on is empty.
        while (c->held && c->held->len == 0) {
            struct pbuf* q = c->held;
            c->held = q->next;
            q->next = nullptr;
            iface_.stack().pbuf_free(q);
        }
        if (!c->held) break;
        // One call for many of the stack's buffers: a write per segment
        // cost a system call and a wake-up of the reader each.
        struct iovec iov[NETCON_DELIVER_IOVECS];
        unsigned pieces = 0;
        size_t offered = 0;
        for (struct pbuf* q = c->held; q && pieces < NETCON_DELIVER_IOVECS; q = q->next) {
            if (q->len == 0) continue;
            iov[pieces].iov_base = q->payload;
            iov[pieces].iov_len = q->len;
            offered += q->len;
            ++pieces;
        }
        struct msghdr m = {};
        m.msg_iov = iov;
        m.msg_iovlen = pieces;
        const ssize_t n = ::sendmsg(c->dataSock->descriptor, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // What the application has is let go at once: later data joins
            // the chain, so it may never empty while the reader lags.
            for (size_t left = static_cast<size_t>(n); left > 0;) {
                const u16_t piece = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
                c->held = iface_.stack().pbuf_free_header(c->held, piece);
                left -= piece;
            }
            c->heldBytes -= static_cast<size_t>(n);
            sent += static_cast<uint32_t>(n);
            if (static_cast<size_t>(n) < offered) break;  // the socket is full
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        failed = true;  // the application's end is gone
        break;
    }
    if (sent > 0 && c->pcb) {
        reopenReceiveWindow(iface_.stack(), c->pcb, sent);
        netconTrace(2, " nc_recved(): wrote %u bytes to (%d)\n", sent, c->perceived_fd);
    }
    if (failed) {
        closeConnection(c);
        return;
    }
    phy_.watchWritable(c->dataSock, c->held != nullptr);
    if (!c->held && c->peerClosed) peerStreamEnded(c);
}

void NetconEthernetTap::queueDelivery(Connection* c) {
    if (c->deliveryQueued) return;
    c->deliveryQueued = true;
    deliveryQueue_.push_back(c);
}

void NetconEthernetTap::deliverQueued() {
    // By index: a delivery may close connections, whose places are then
    // emptied, not removed.
    for (size_t i = 0; i < deliveryQueue_.size(); ++i) {
        Connection* c = deliveryQueue_[i];
        if (!c) continue;
        c->deliveryQueued = false;
        deliveryQueue_[i] = nullptr;
        if (c->held && c->dataSock) deliverHeld(c);
    }
    deliveryQueue_.clear();
}

// ---- stack callbacks -----------------------------------------------------

err_t NetconEthernetTap::nc_recved(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    netconTrace(2, " nc_recved()\n");
    Connection* c = static_cast<Connection*>(arg);
    if (!c) {
        netconTrace(2, " nc_recved(): no connection object\n");
        return ERR_VAL;  // the stack keeps the data; nothing here will take it
    }
    NetconEthernetTap* tap = c->tap;
    (void)pcb;
    if (!p) {
        netconTrace(2, " nc_recved(): closing connection\n");
        c->peerClosed = true;
        if (c->held) return ERR_OK;  // passed on once the application has the rest
        tap->lastCloseAborted_ = false;
        tap->peerStreamEnded(c);
        return tap->lastCloseAborted_ ? ERR_ABRT : ERR_OK;
    }
    // While the application is behind, later data joins what is held. It
    // is never refused: the stack would drop every segment arriving while
    // it held refused data, and the sender would retransmit them all. The
    // window bounds what is held, as tcp_recved() follows the application.
    // Passed on once the frames at hand are all in (deliverQueued), in as
    // few writes as the application's socket takes.
    if (c->held) {
        tap->iface_.stack().pbuf_cat(c->held, p);
    } else {
        c->held = p;
    }
    for (const struct pbuf* q = p; q; q = q->next) c->heldBytes += q->len;
    if (c->heldBytes > tap->heldBytesHighWater_.load()) tap->heldBytesHighWater_.store(c->heldBytes);
    tap->queueDelivery(c);
    return ERR_OK;
}

err_t NetconEthernetTap::nc_sent(void* arg, struct tcp_pcb*, u16_t len) {
    Connection* c = static_cast<Connection*>(arg);
    if (!c || len == 0) return ERR_OK;
    NetconEthernetTap* tap = c->tap;
    tap->lastCloseAborted_ = false;
    if (!c->appClosed) tap->phy_.watchReadable(c->dataSock, true);
    if (!c->outgoing.empty() || (c->appClosed && !c->finSent)) tap->handle_write(c);
    return tap->lastCloseAborted_ ? ERR_ABRT : ERR_OK;
}

void NetconEthernetTap::nc_err(void* arg, err_t err) {
    netconTrace(2, "nc_err()\n");
    Connection* c = static_cast<Connection*>(arg);
    if (!c) {
        netconTrace(0, "nc_err(): Connection is NULL!\n");
        return;
    }
    NetconEthernetTap* tap = c->tap;
    c->pcb = nullptr;  // already freed by the stack
    // While connecting, a reset is the peer refusing and an abort the stack
    // giving up on its SYN retries.
    int e = lwipErrorToErrno(err);
    if (c->connecting && err == ERR_RST) e = ECONNREFUSED;
    if (c->connecting && err == ERR_ABRT) e = ETIMEDOUT;
    netconTrace(2, "nc_err(): error %d -> errno %d\n", err, e);
    bool alive = true;
    if (c->pending) alive = tap->send_return_value(c, -1, e);
    // The application reads only the end of its stream: it asks how the
    // stream ended (RPC_NAMES) once the connection is gone. A stream the
    // peer had already ended reads as ended, as from a kernel.
    const bool asked = !c->pending && !c->connecting && !c->listening && !c->peerClosed;
    const uid_t owner = c->owner;
    const int32_t name = c->perceived_fd;
    netconTrace(2, "nc_err(): closing connection\n");
    if (alive) tap->closeConnection(c);
    if (asked) tap->ended_.remember(owner, name, err == ERR_ABRT ? ETIMEDOUT : e, endedClockMs());
}

err_t NetconEthernetTap::nc_connected(void* arg, struct tcp_pcb*, err_t) {
    netconTrace(2, " nc_connected()\n");
    Connection* c = static_cast<Connection*>(arg);
    if (!c) return ERR_OK;
    NetconEthernetTap* tap = c->tap;
    c->connecting = false;
    tap->lastCloseAborted_ = false;
    if (c->pcb) widenStreamWindows(tap->iface_.stack(), c->pcb);
    // Bytes the application wrote before the connection was up go now.
    if (tap->send_return_value(c, 0, 0) && !c->outgoing.empty()) tap->handle_write(c);
    return tap->lastCloseAborted_ ? ERR_ABRT : ERR_OK;
}

}  // namespace kv
