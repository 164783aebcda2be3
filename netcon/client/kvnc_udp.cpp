// Datagram sockets over the RPC, and the names of any socket this library
// made. A datagram socket keeps an RPC connection of its own for its
// connect and its names; its data descriptor carries one datagram per
// message, each led by its address.
#include "netcon/client/kvnc_client.h"
#include "netcon/client/kvnc_request.h"
#include "netcon/client/kvnc_table.h"
#include "netcon/client/kvnc_wait.h"

#include "netcon/NetconRpcProtocol.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace kvnc;

namespace {

// The port answers these at once; only a port that ignored the request
// makes a caller wait this long.
constexpr int KVNC_UDP_REPLY_TIMEOUT_MS = 10000;

// One request and its reply at a time on a socket's RPC connection, so that
// two threads asking about one socket cannot take each other's replies.
pthread_mutex_t requestLock = PTHREAD_MUTEX_INITIALIZER;

// The port's stack holds a whole packet in at most 65,535 bytes, so an
// IPv6 datagram (40 bytes of header, 8 of UDP) carries at most this much.
constexpr size_t KVNC_IP6_PAYLOAD_MAX = 65535 - 40 - 8;

bool isV4Mapped(const uint8_t* a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, sizeof(prefix)) == 0;
}

int familyOf(int fd) {
    Entry e;
    return lookup(fd, &e, false) ? e.family : AF_INET;
}

}  // namespace

extern "C" {

int kvnc_udp_open(uint64_t network_id, int family, const struct sockaddr* at, socklen_t len) {
    if (family != AF_INET && family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    NetconRpcAddress where;
    memset(&where, 0, sizeof(where));
    where.family = AF_UNSPEC;
    if (at != nullptr) {
        if (toRpcAddress(at, len, false, &where) < 0) return -1;
        if (family == AF_INET && where.family != AF_INET) {
            errno = EAFNOSUPPORT;
            return -1;
        }
    }
    Deadline deadline(KVNC_UDP_REPLY_TIMEOUT_MS);
    int rpc_fd = openRpc(network_id);
    if (rpc_fd < 0) return -1;
    int fd = socketEx(rpc_fd, family, SOCK_DGRAM, deadline);
    if (fd >= 0 && addressEx(rpc_fd, RPC_BIND_EX, fd, where, deadline) >= 0 &&
        remember(Entry{fd, rpc_fd, KIND_DATAGRAM, family, network_id, fd, false}) == 0) {
        return fd;
    }
    closeKeepingErrno(fd);
    closeKeepingErrno(rpc_fd);
    return -1;
}

ssize_t kvnc_udp_sendto(int fd, const void* buf, size_t len, const struct sockaddr* to, socklen_t tolen) {
    if (len > NETCON_DATAGRAM_PAYLOAD_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    NetconRpcAddress header;
    memset(&header, 0, sizeof(header));
    header.family = AF_UNSPEC;
    Entry e;
    const bool known = lookup(fd, &e, false);
    if (to == nullptr) {
        // As a kernel: no address and no peer set.
        if (known && !e.has_peer) {
            errno = EDESTADDRREQ;
            return -1;
        }
    } else {
        if (toRpcAddress(to, tolen, false, &header) < 0) return -1;
        if (known && e.family == AF_INET && header.family != AF_INET) {
            errno = EAFNOSUPPORT;
            return -1;
        }
        if (header.port_be == 0) {
            errno = EINVAL;
            return -1;
        }
        if (header.family == AF_INET6 && !isV4Mapped(header.addr) && len > KVNC_IP6_PAYLOAD_MAX) {
            errno = EMSGSIZE;
            return -1;
        }
    }
    struct iovec iov[2] = {{&header, sizeof(header)}, {const_cast<void*>(buf), len}};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    return n - static_cast<ssize_t>(sizeof(header));
}

ssize_t kvnc_udp_recvfrom(int fd, void* buf, size_t len, struct sockaddr* from, socklen_t* fromlen, int timeout_ms) {
    Deadline deadline(timeout_ms);
    for (;;) {
        if (waitReadable(fd, deadline) < 0) return -1;
        NetconRpcAddress header;
        struct iovec iov[2] = {{&header, sizeof(header)}, {buf, len}};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        if (n == 0) {
            errno = ECONNRESET;  // the port let the socket go (the network was left)
            return -1;
        }
        if (n < static_cast<ssize_t>(sizeof(header))) continue;  // not a datagram: nothing to give
        if (from != nullptr && fromlen != nullptr) {
            struct sockaddr_storage source;
            socklen_t size = fromRpcAddress(header, familyOf(fd), &source);
            giveAddress(source, size, from, fromlen);
        }
        return n - static_cast<ssize_t>(sizeof(header));
    }
}

int kvnc_udp_connect(int fd, const struct sockaddr* to, socklen_t len) {
    Entry e;
    if (!lookup(fd, &e, false) || e.kind != KIND_DATAGRAM) {
        errno = EBADF;
        return -1;
    }
    NetconRpcAddress peer;
    if (toRpcAddress(to, len, true, &peer) < 0) return -1;
    if (e.family == AF_INET && peer.family == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    Deadline deadline(KVNC_UDP_REPLY_TIMEOUT_MS);
    pthread_mutex_lock(&requestLock);
    int rc = addressEx(e.rpc_fd, RPC_CONNECT_EX, fd, peer, deadline);
    pthread_mutex_unlock(&requestLock);
    if (rc < 0) return -1;
    notePeer(fd, peer.family != AF_UNSPEC);
    return 0;
}

int kvnc_names(int fd, struct sockaddr* local, socklen_t* local_len, struct sockaddr* peer, socklen_t* peer_len) {
    Entry e;
    if (!lookup(fd, &e, false)) {
        errno = EBADF;
        return -1;
    }
    // A listener's and an accepted connection's RPC connection carries
    // descriptors as they arrive: the question goes on one of its own.
    const bool own = e.kind == KIND_STREAM || e.kind == KIND_DATAGRAM;
    int rpc_fd = own ? e.rpc_fd : openRpc(e.network_id);
    if (rpc_fd < 0) return -1;
    NetconRpcAddress local_rpc, peer_rpc;
    Deadline deadline(KVNC_UDP_REPLY_TIMEOUT_MS);
    if (own) pthread_mutex_lock(&requestLock);
    int rc = names(rpc_fd, e.name, &local_rpc, &peer_rpc, deadline);
    if (own) pthread_mutex_unlock(&requestLock);
    else closeKeepingErrno(rpc_fd);
    if (rc < 0) return -1;
    struct sockaddr_storage a;
    if (peer != nullptr) {
        socklen_t size = fromRpcAddress(peer_rpc, e.family, &a);
        if (size == 0) {
            errno = ENOTCONN;
            return -1;
        }
        giveAddress(a, size, peer, peer_len);
    }
    socklen_t size = fromRpcAddress(local_rpc, e.family, &a);
    giveAddress(a, size, local, local_len);
    return 0;
}

}  // extern "C"
