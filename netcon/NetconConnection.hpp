#ifndef KV_NETCON_NETCONCONNECTION_HPP
#define KV_NETCON_NETCONCONNECTION_HPP

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "host/PhySocket.hpp"
#include "netcon/StreamRing.hpp"

struct tcp_pcb;
struct pbuf;

namespace kv {

class NetconEthernetTap;

// One application TCP socket of a port: the stack's control block and the
// port's end of the socketpair whose other end the application holds. Owned
// by the port's connection list; touched only on the port's thread.
struct Connection {
    static constexpr int SEND_BUFFER_SIZE = 64512;

    Connection(NetconEthernetTap* t, uint64_t name) : tap(t), id(name), outgoing(SEND_BUFFER_SIZE) {}

    NetconEthernetTap* tap;              // the callback argument names port and connection
    // The port's name for the connection, never reused while the port
    // lives. A descriptor number names nothing outside one process: several
    // processes on one RPC socket map connections under the same number.
    const uint64_t id;
    int32_t perceived_fd = 0;            // the application's number for its end
    int family = AF_INET;                // AF_INET, or AF_INET6 (which takes IPv4 too)
    int32_t their_fd = -1;               // our number of the end passed on (closed after passing)
    bool pending = false;                // the application is owed a return value
    bool listening = false;
    bool accepted = false;               // made by the listener, not by RPC_SOCKET
    bool connecting = false;             // a connect is in progress (a reset means refused)
    // Either side may end its direction first; the connection closes once
    // both have (a half-closed stream keeps flowing the other way).
    bool appClosed = false;              // the application's stream ended (read gave 0)
    bool finSent = false;                // ... and the stack has sent it on as FIN
    bool peerClosed = false;             // the peer's stream ended
    bool eofPassed = false;              // ... and the application was told (shutdown of our end)
    // A connection to this host itself: the stack has no part in it, the
    // port moves the bytes between the two data sockets.
    Connection* local = nullptr;
    PhySocket* rpcSock = nullptr;
    // The user whose programs made the connection: its data socket counts
    // against that user's share of the service's descriptors while charged.
    uid_t owner = 0;
    bool charged = false;
    PhySocket* dataSock = nullptr;
    struct tcp_pcb* pcb = nullptr;
    StreamRing outgoing;  // read from the application, not yet taken by the stack
    // Received but not yet taken by the application, as a chain of the
    // stack's buffers. The stack's window stays closed by that much, so a
    // slow reader slows its own sender.
    struct pbuf* held = nullptr;
    size_t heldBytes = 0;
    bool deliveryQueued = false;  // in the port's list of deliveries due
};

}  // namespace kv

#endif
