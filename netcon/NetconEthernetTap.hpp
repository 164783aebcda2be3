#ifndef KV_NETCON_NETCONETHERNETTAP_HPP
#define KV_NETCON_NETCONETHERNETTAP_HPP

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "core/Mutex.hpp"
#include "core/Thread.hpp"
#include "host/Phy.hpp"
#include "host/ServiceHostPort.hpp"
#include "netcon/DatagramSocket.hpp"
#include "netcon/EndedConnections.hpp"
#include "netcon/NetconConnection.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/PortInterface.hpp"
#include "netcon/RpcClients.hpp"
#include "netcon/RpcListeners.hpp"

struct ip_addr;

namespace kv {

struct LwipMoreCalls;

// A network's user-space stack port: a private stack copy whose interface
// exchanges Ethernet frames with the engine, and the application RPC on a
// Unix socket at name(). The stack, its interface and the frame queues are
// a PortInterface, where programs reach the port are RpcListeners, and the
// programs connected are RpcClients; this class runs the port's thread and
// holds the applications' streams and datagrams.
//
// Threads: the port's own thread runs the event loop, the stack timers, all
// stack input and every RPC handler and stack callback. The service's thread
// calls put, setPortEnabled, assignAddress, unassignAddress,
// collectMulticastChanges and name. put only queues the frame for the port's
// thread, and frames the stack sends are handed to the frame handler by the
// port's thread with no lock of the port held, so the stack lock is a leaf:
// whoever holds it never waits for another lock, and the frame handler may
// take engine and host locks and call put on any port.
//
// The stack is built to run with a thread of its own, which the port never
// starts; the paths that would hand work to that thread abort the process.
// None is reachable: loopback output (to the own address or 127/8) only
// answers frames claiming those sources, which are dropped before the
// stack, or connects to this host, which the port joins itself; its timers
// run here from the stack's own list; and its buffer pools are allocated
// from the heap, so the "pool empty" callback comes only with the heap
// exhausted. IPv6 is kept off that path the same way: frames from ::, ::1
// or the interface's own IPv6 addresses are dropped, and streams and
// datagrams to them are handled by the port.
class NetconEthernetTap {
public:
    // Throws std::runtime_error: the stack cannot be loaded; there is no
    // home and the shared RPC path is held by something else ("... RPC path
    // ... ") or no listener can be made there ("unable to bind to " +
    // path); the listener in the home cannot be made; or the thread cannot
    // start. With a home, a shared path held by someone else is only noted.
    NetconEthernetTap(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                      PortFrameHandler handler, void* handlerArg);
    // Stops the thread, closes every RPC socket and connection and removes
    // the socket file. Never on the port's own thread (use retire()).
    ~NetconEthernetTap();
    NetconEthernetTap(const NetconEthernetTap&) = delete;
    NetconEthernetTap& operator=(const NetconEthernetTap&) = delete;

    // Deletes the port; called on the port's own thread (a frame handler that
    // ends up destroying its own port), it stops the thread instead, which
    // frees the port as it leaves.
    void retire();

    void put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data, unsigned len) {
        if (enabled_.load()) iface_.put(sourceMac, destMac, etherType, data, len);
    }
    void setPortEnabled(bool enabled) { enabled_.store(enabled); }
    bool portEnabled() const { return enabled_.load(); }
    bool assignAddress(const InetAddress& address) { return iface_.assignAddress(address); }
    bool unassignAddress(const InetAddress& address) { return iface_.unassignAddress(address); }
    void collectMulticastChanges(std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed) {
        iface_.collectMulticastChanges(added, removed);
    }
    // The RPC path programs use: the shared one in /tmp when this port holds
    // it, else the one in the home.
    std::string name() const { return listeners_.path(); }
    std::vector<InetAddress> ips() const { return iface_.ips(); }

    // For tests: RPC sockets and connections open now (mirrors of the port
    // thread's lists, updated whenever they change).
    unsigned rpcSocketCount() const;
    unsigned connectionCount() const;
    // For tests: the most bytes one connection has held for a slow
    // application at once.
    size_t heldBytesHighWater() const { return heldBytesHighWater_.load(); }
    // Datagrams to the network's broadcast addresses go out only while the
    // network's configuration allows broadcast (off until it says so).
    void setBroadcastEnabled(bool enabled) { broadcastEnabled_.store(enabled); }
    // For tests: datagrams dropped (malformed, oversize, nowhere to go,
    // broadcast not allowed, a reader too slow) and UDP sockets open now.
    unsigned long datagramsDropped() const { return datagramsDropped_.load(); }
    unsigned datagramSocketCount() const { return datagramSocketCount_.load(); }

    // ---- event loop handlers (port's thread) ----
    void phyOnDatagram(PhySocket*, void**, const struct sockaddr*, void*, unsigned long) {}
    void phyOnTcpConnect(PhySocket*, void**, bool) {}
    void phyOnTcpAccept(PhySocket*, void**, PhySocket*, void**, const struct sockaddr*) {}
    void phyOnTcpClose(PhySocket*, void**) {}
    void phyOnTcpData(PhySocket*, void**, void*, unsigned long) {}
    void phyOnTcpWritable(PhySocket*, void**) {}
    void phyOnFileDescriptorActivity(PhySocket* s, void** uptr, bool readable, bool writable);
    void phyOnUnixAccept(PhySocket* listener, void** listenerUptr, PhySocket* s, void** uptr);
    void phyOnUnixClose(PhySocket* s, void** uptr);
    void phyOnUnixData(PhySocket* s, void** uptr, void* data, unsigned long len);

    void threadMain() noexcept;

    // ---- stack callbacks (port's thread, stack lock held) ----
    static int8_t nc_accept(void* arg, struct tcp_pcb* newPcb, int8_t err);
    static int8_t nc_recved(void* arg, struct tcp_pcb* pcb, struct pbuf* p, int8_t err);
    static int8_t nc_sent(void* arg, struct tcp_pcb* pcb, uint16_t len);
    static void nc_err(void* arg, int8_t err);
    static int8_t nc_connected(void* arg, struct tcp_pcb* pcb, int8_t err);
    static void udpReceived(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* addr,
                            uint16_t port);

private:
    void runTimersAndPoll(uint64_t& lastFast, uint64_t& lastCheck);
    void feedInboundFrames();
    void flushOutboundFrames() noexcept { iface_.flushOutbound(orphaned_); }

    // RPC (NetconRpc.cpp), port's thread.
    void handleOne(PhySocket* sock, const uint8_t* m, unsigned long len);
    void handle_socket(PhySocket* sock, int family = AF_INET);
    void handle_retval(PhySocket* sock, int32_t rpcCount, int32_t fd);
    void handle_map_request(PhySocket* sock, int32_t fd);
    void handle_bind(PhySocket* sock, int32_t fd, uint16_t portBe, const uint8_t* addr);
    void handle_listen(PhySocket* sock, int32_t fd, int32_t backlog);
    void handle_connect(PhySocket* sock, uint16_t portBe, const uint8_t* addr);
    // Connects the RPC connection's newest stream socket to `to`.
    void connectStream(PhySocket* sock, const struct ip_addr& to, uint16_t port);
    void handle_write(Connection* c);
    // Connections to this host (LocalStream.cpp): a connect to the port's
    // own address, 127/8 or 0.0.0.0 is joined to a listener of the port
    // without the stack, whose loopback path needs a thread the port does
    // not run.
    void connectLocally(Connection* c, uint16_t port);
    // Moves what from's application wrote to its local partner.
    void pumpLocal(Connection* from);
    // A new connection handed to listener l's application (signal byte,
    // then the descriptor on its RPC socket); null when it could not be.
    Connection* acceptInto(Connection* l);
    bool isOpen(const Connection* c) const;
    // Sends what the stack gave and the application has not taken yet.
    void deliverHeld(Connection* c);
    // What the stack received is passed on after each run of frames fed
    // to it, once per connection, not once per segment.
    void queueDelivery(Connection* c);
    void deliverQueued();
    // The peer's FIN has reached the application (or there was nothing
    // left to pass): half-close, or close when both directions are done.
    void peerStreamEnded(Connection* c);
    Connection* connectionFor(PhySocket* sock, int32_t fd) const;
    // False when the reply could not be written and c was closed.
    bool send_return_value(Connection* c, int32_t retval, int32_t err);
    bool sendReturnValueOn(PhySocket* sock, int32_t retval, int32_t err);
    // Caller holds the stack lock. Sets lastCloseAborted_ when the control
    // block had to be aborted (a stack callback must then report ERR_ABRT).
    void closeConnection(Connection* c);
    void closeRpcSocket(PhySocket* sock);
    void connectionCheck();

    // Sockets of either family and datagrams (NetconDatagrams.cpp,
    // NetconRpcEx.cpp), port's thread, stack lock held.
    LwipMoreCalls& moreCalls() { return iface_.moreCalls(); }
    void handleSocketEx(PhySocket* sock, int32_t family, int32_t type);
    void handleBindEx(PhySocket* sock, int32_t fd, const NetconRpcAddress& at);
    void handleConnectEx(PhySocket* sock, int32_t fd, const NetconRpcAddress& to);
    void handleNames(PhySocket* sock, int32_t fd);
    // Maps the RPC connection's newest socket when it is a datagram one
    // still unnamed; false when the RPC_MAP is for a stream.
    bool mapDatagram(PhySocket* sock, int32_t fd);
    void openDatagram(PhySocket* sock, int family);
    // The address an application may bind on this network (any, or one of
    // the node's own), else the errno a kernel gives.
    int bindableAddress(int socketFamily, const NetconRpcAddress& at, struct ip_addr& out) const;
    void datagramActivity(DatagramSocket* d);
    void sendDatagram(DatagramSocket* d, const NetconRpcAddress& to, const uint8_t* payload, size_t len);
    // A datagram to this host itself, handed to the socket bound to port
    // without the stack (whose loopback path needs its missing thread).
    void deliverLocally(DatagramSocket* from, const struct ip_addr& to, uint16_t port, const uint8_t* payload,
                        size_t len);
    // No unconnected datagram socket holds this port.
    bool onlyConnectedHold(uint16_t port) const;
    void closeDatagram(DatagramSocket* d);
    DatagramSocket* datagramOf(PhySocket* rpcSock) const;

    void closeAll();
    void noteCounts();

    // The stack and its interface; every connection below goes through it
    // (declared first, destroyed last).
    PortInterface iface_;

    std::atomic<bool> enabled_{true};
    std::atomic<bool> run_{true};
    std::atomic<bool> orphaned_{false};  // retire() on own thread: the thread frees the port
    Phy<NetconEthernetTap*> phy_;
    RpcListeners listeners_;  // closed once the thread is gone
    Thread thread_;

    // RPC state: port's thread only.
    std::list<std::unique_ptr<Connection>> connections_;
    std::vector<Connection*> deliveryQueue_;  // each at most once; a closed one's place is null
    RpcClients rpcClients_;
    EndedConnections ended_;  // connections reset or timed out lately; port's thread
    int32_t lastRpcCount_ = -1;
    uint64_t lastConnectionId_ = 0;
    // The last closeConnection had to abort its control block.
    bool lastCloseAborted_ = false;
    // Mirror of the two list sizes for other threads (tests).
    std::atomic<unsigned> rpcSocketCount_{0};
    std::atomic<unsigned> connectionCount_{0};
    std::atomic<size_t> heldBytesHighWater_{0};  // written on the port's thread only

    // Datagram sockets: port's thread only, except the atomics.
    std::list<std::unique_ptr<DatagramSocket>> datagrams_;
    std::map<PhySocket*, DatagramSocket*> datagramByData_;  // by the port's end of its data socket
    // An RPC connection's newest socket, when that is a datagram one.
    std::map<PhySocket*, DatagramSocket*> newestDatagram_;
    std::vector<uint8_t> datagramBuffer_;  // one message read from an application
    std::atomic<bool> broadcastEnabled_{false};
    std::atomic<unsigned long> datagramsDropped_{0};
    std::atomic<unsigned> datagramSocketCount_{0};
};

}  // namespace kv

#endif
