// Internal to the client library: the sockets it made, by data descriptor.
#ifndef KV_NETCON_CLIENT_KVNC_TABLE_H
#define KV_NETCON_CLIENT_KVNC_TABLE_H

#include <stdint.h>

namespace kvnc {

enum Kind { KIND_STREAM, KIND_LISTENER, KIND_ACCEPTED, KIND_DATAGRAM };

struct Entry {
    int fd;
    int rpc_fd;          // the socket's own RPC connection; -1 for an accepted one
    Kind kind;
    int family;          // AF_INET or AF_INET6
    uint64_t network_id;
    int32_t name;        // what the port knows it by (an accepted one: not its number)
    bool has_peer;       // a datagram socket's peer is set
};

// Adds (or, for a number closed without this library, replaces) an entry;
// -1 with ENOMEM.
int remember(const Entry& entry);
// Finds fd's entry; with `take` removes it too.
bool lookup(int fd, Entry* out, bool take);
void notePeer(int fd, bool has_peer);
void closeKeepingErrno(int fd);
int openRpc(uint64_t network_id);

}  // namespace kvnc

#endif
