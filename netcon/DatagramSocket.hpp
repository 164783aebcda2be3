#ifndef KV_NETCON_DATAGRAMSOCKET_HPP
#define KV_NETCON_DATAGRAMSOCKET_HPP

#include <sys/types.h>

#include <cstdint>

#include "host/PhySocket.hpp"

struct udp_pcb;

namespace kv {

class NetconEthernetTap;

// One application UDP socket of a port: the stack's control block and the
// port's end of the SOCK_SEQPACKET pair whose other end the application
// holds, one datagram per message. Owned by the port's list; touched only
// on the port's thread.
struct DatagramSocket {
    DatagramSocket(NetconEthernetTap* t, uint64_t name, int fam) : tap(t), id(name), family(fam) {}

    NetconEthernetTap* tap;
    const uint64_t id;        // the port's name for it, never reused while the port lives
    const int family;         // AF_INET, or AF_INET6 (which takes IPv4 too)
    int32_t perceived_fd = 0; // the application's number for its end
    bool awaitingMap = true;  // the RPC_MAP naming it has not come yet
    PhySocket* rpcSock = nullptr;  // the RPC connection that made it, while it lives
    PhySocket* dataSock = nullptr;
    struct udp_pcb* pcb = nullptr;
    // Its data socket counts against this user's share of descriptors.
    uid_t owner = 0;
    bool charged = false;
};

}  // namespace kv

#endif
