// Sockets over the RPC: each connection and each listener has an RPC
// connection of its own, held open as long as the socket lives, because the
// port closes a socket when the RPC connection that made it ends.
#include "netcon/client/kvnc_client.h"
#include "netcon/client/kvnc_request.h"
#include "netcon/client/kvnc_table.h"
#include "netcon/client/kvnc_wait.h"

#include "netcon/NetconRpcProtocol.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// How long the bind and listen replies may take: the port answers them at
// once, so only a port that ignored the request makes a caller wait this.
constexpr int KVNC_REPLY_TIMEOUT_MS = 10000;
// How long kvnc_close waits for the port to take the last bytes written.
constexpr int KVNC_CLOSE_LINGER_MS = 5000;

}  // namespace

namespace kvnc {

// The sockets this library made, by data descriptor.
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;  // guards table*
Entry* table = nullptr;
size_t tableCount = 0;
size_t tableCapacity = 0;

int remember(const Entry& entry) {
    pthread_mutex_lock(&tableLock);
    // A number met again was closed without this library: its entry is stale.
    for (size_t i = 0; i < tableCount; ++i) {
        if (table[i].fd != entry.fd) continue;
        table[i] = entry;
        pthread_mutex_unlock(&tableLock);
        return 0;
    }
    if (tableCount == tableCapacity) {
        size_t capacity = tableCapacity == 0 ? 16 : tableCapacity * 2;
        void* grown = realloc(table, capacity * sizeof(Entry));
        if (grown == nullptr) {
            pthread_mutex_unlock(&tableLock);
            errno = ENOMEM;
            return -1;
        }
        table = static_cast<Entry*>(grown);
        tableCapacity = capacity;
    }
    table[tableCount++] = entry;
    pthread_mutex_unlock(&tableLock);
    return 0;
}

bool lookup(int fd, Entry* out, bool take) {
    bool found = false;
    pthread_mutex_lock(&tableLock);
    for (size_t i = 0; i < tableCount; ++i) {
        if (table[i].fd != fd) continue;
        *out = table[i];
        if (take) table[i] = table[--tableCount];
        found = true;
        break;
    }
    pthread_mutex_unlock(&tableLock);
    return found;
}

void notePeer(int fd, bool has_peer) {
    pthread_mutex_lock(&tableLock);
    for (size_t i = 0; i < tableCount; ++i)
        if (table[i].fd == fd) table[i].has_peer = has_peer;
    pthread_mutex_unlock(&tableLock);
}

void closeKeepingErrno(int fd) {
    if (fd < 0) return;
    int saved = errno;
    close(fd);
    errno = saved;
}

int openRpc(uint64_t network_id) {
    char path[sizeof(sockaddr_un::sun_path)];  // the launcher's path may be longer than the shared one
    if (kvnc_rpc_path(network_id, path, sizeof(path)) < 0) return -1;
    return kvnc_rpc_open(path);
}

}  // namespace kvnc

using namespace kvnc;

namespace {

// Lets the port read what is still in the socketpair before the RPC
// connection goes: our end of stream reaches it after the last byte, and
// the port then closes its end. Bytes that still arrive are discarded, as
// a closed socket would.
void drainUntilClosed(int fd) {
    shutdown(fd, SHUT_WR);
    kvnc::Deadline deadline(KVNC_CLOSE_LINGER_MS);
    char sink[4096];
    for (;;) {
        if (kvnc::waitReadable(fd, deadline) < 0) return;
        ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    }
}

}  // namespace

extern "C" {

int kvnc_connect(uint64_t network_id, const struct sockaddr_in* to, int timeout_ms) {
    kvnc::Deadline deadline(timeout_ms);
    int rpc_fd = openRpc(network_id);
    if (rpc_fd < 0) return -1;
    int fd = kvnc_rpc_socket(rpc_fd, deadline.remainingMs());
    if (fd >= 0 && kvnc_rpc_connect(rpc_fd, fd, to, deadline.remainingMs()) == 0 &&
        remember(Entry{fd, rpc_fd, KIND_STREAM, AF_INET, network_id, fd, true}) == 0) {
        return fd;
    }
    closeKeepingErrno(fd);
    closeKeepingErrno(rpc_fd);
    return -1;
}

int kvnc_connect_addr(uint64_t network_id, const struct sockaddr* to, socklen_t len, int timeout_ms) {
    NetconRpcAddress peer;
    if (toRpcAddress(to, len, false, &peer) < 0) return -1;
    kvnc::Deadline deadline(timeout_ms);
    int rpc_fd = openRpc(network_id);
    if (rpc_fd < 0) return -1;
    const int family = peer.family;
    int fd = socketEx(rpc_fd, family, SOCK_STREAM, deadline);
    if (fd >= 0 && addressEx(rpc_fd, RPC_CONNECT_EX, fd, peer, deadline) >= 0 &&
        remember(Entry{fd, rpc_fd, KIND_STREAM, family, network_id, fd, true}) == 0) {
        return fd;
    }
    closeKeepingErrno(fd);
    closeKeepingErrno(rpc_fd);
    return -1;
}

int kvnc_listen(uint64_t network_id, uint16_t port, int backlog) {
    int rpc_fd = openRpc(network_id);
    if (rpc_fd < 0) return -1;
    struct sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    int fd = kvnc_rpc_socket(rpc_fd, KVNC_REPLY_TIMEOUT_MS);
    if (fd >= 0 && kvnc_rpc_bind(rpc_fd, fd, &at, KVNC_REPLY_TIMEOUT_MS) == 0 &&
        kvnc_rpc_listen(rpc_fd, fd, backlog, KVNC_REPLY_TIMEOUT_MS) == 0 &&
        remember(Entry{fd, rpc_fd, KIND_LISTENER, AF_INET, network_id, fd, false}) == 0) {
        return fd;
    }
    closeKeepingErrno(fd);
    closeKeepingErrno(rpc_fd);
    return -1;
}

int kvnc_accept(int listen_fd, int timeout_ms) {
    Entry e;
    if (!lookup(listen_fd, &e, false) || e.kind != KIND_LISTENER) {
        errno = EINVAL;
        return -1;
    }
    int32_t name = 0;
    int fd = acceptNamed(e.rpc_fd, listen_fd, timeout_ms, &name);
    // Remembered only to be asked about by name; a failure to remember
    // costs kvnc_names, not the connection.
    if (fd >= 0) remember(Entry{fd, -1, KIND_ACCEPTED, e.family, e.network_id, name, true});
    return fd;
}

int kvnc_close(int fd) {
    Entry e;
    if (lookup(fd, &e, true) && e.kind != KIND_ACCEPTED) {
        if (e.kind == KIND_STREAM) drainUntilClosed(fd);
        int rc = close(fd);
        closeKeepingErrno(e.rpc_fd);
        return rc;
    }
    // An accepted connection hangs on its listener's RPC connection, so
    // the port reads it to the end without waiting here.
    return close(fd);
}

}  // extern "C"
