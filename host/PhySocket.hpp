#ifndef KV_HOST_PHYSOCKET_HPP
#define KV_HOST_PHYSOCKET_HPP

#include <sys/socket.h>

#include <cstdint>

namespace kv {

// State of one descriptor watched by a Phy loop. The values are stable.
enum class PhySocketKind : uint8_t {
    Closed = 0,         // no longer in use; dropped by the next poll pass
    TcpConnecting = 1,  // outgoing TCP connection in progress
    TcpOutbound = 2,    // outgoing TCP connection established
    TcpInbound = 3,     // accepted TCP connection
    TcpListener = 4,    // listening TCP socket
    Udp = 5,            // bound UDP socket
    Adopted = 6,        // descriptor made elsewhere; watched, never closed by the loop
    UnixInbound = 7,    // accepted Unix-domain stream connection
    UnixListener = 8,   // listening Unix-domain stream socket
};

// One watched descriptor. Phy owns and frees the record; handlers get
// pointers to it that stay valid until the poll pass after it was closed,
// so a handler may keep one as a handle until it sees the close.
//
// Owners send on `descriptor` themselves (send(), sendto(), write()).
// Once the record is closed `descriptor` is -1.
struct PhySocket {
    PhySocketKind kind = PhySocketKind::Closed;
    int descriptor = -1;
    // Opaque to the loop. Callbacks receive its address so the handler can
    // attach its own object, for example to a freshly accepted connection.
    void* uptr = nullptr;
    // Udp, TcpListener: the bound local address. TcpConnecting, TcpOutbound,
    // TcpInbound, UnixInbound: the peer's address. UnixListener: the Unix
    // address (family and path), so closing it can delete the path.
    struct sockaddr_storage address = {};
    // Loop-private: the poll pass during which the record was made. Readiness
    // bits from that pass's select() belong to whatever descriptor had the
    // number before, so they are not applied to it.
    uint64_t createdInPass = 0;
};

}  // namespace kv

#endif
