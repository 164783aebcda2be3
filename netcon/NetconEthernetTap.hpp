#ifndef KV_NETCON_NETCONETHERNETTAP_HPP
#define KV_NETCON_NETCONETHERNETTAP_HPP

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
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
#include "netcon/IpReassembly.hpp"
#include "netcon/NetconConnection.hpp"
#include "netcon/NetconRpcProtocol.h"
#include "netcon/RpcFramer.hpp"

struct netif;
struct pbuf;
struct ip_addr;

namespace kv {

struct LwipStack;
struct LwipMoreCalls;
struct InboundFrame;
class InboundFrames;

// A network's user-space stack port: a private stack copy whose interface
// exchanges Ethernet frames with the engine, and the application RPC on a
// Unix socket at name().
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

    void put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data, unsigned len);
    void setPortEnabled(bool enabled) { enabled_.store(enabled); }
    bool portEnabled() const { return enabled_.load(); }
    bool assignAddress(const InetAddress& address);
    bool unassignAddress(const InetAddress& address);
    void collectMulticastChanges(std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed);
    // The RPC path programs use: the shared one in /tmp when this port holds
    // it, else the one in the home.
    std::string name() const { return rpcPath_; }
    std::vector<InetAddress> ips() const;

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
    static int8_t lowLevelOutput(struct netif* netif, struct pbuf* p);
    static void udpReceived(void* arg, struct udp_pcb* pcb, struct pbuf* p, const struct ip_addr* addr,
                            uint16_t port);

private:
    friend class StackGuard;

    PhySocket* openRpcListener(const std::string& path);
    void openRpcListeners(const std::string& sharedPath);
    void runTimersAndPoll(uint64_t& lastFast, uint64_t& lastCheck);
    void feedInboundFrames();
    // Stack lock held. own: ownAddress(). The frame is the stack's or freed.
    void feedFrame(InboundFrame* frame, uint32_t own);
    void flushOutboundFrames() noexcept;
    // Port's thread, stack lock held.
    void configureInterface(const InetAddress& address);
    // Stack lock held: the interface's IPv4 address, first byte most
    // significant; 0 before it has one.
    uint32_t ownAddress() const;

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
    LwipMoreCalls& moreCalls();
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
    bool isOwnAddress(const struct ip_addr& ip) const;
    // No unconnected datagram socket holds this port.
    bool onlyConnectedHold(uint16_t port) const;
    void closeDatagram(DatagramSocket* d);
    DatagramSocket* datagramOf(PhySocket* rpcSock) const;

    // IPv6 addresses of the interface (PortAddresses6.cpp). The service's
    // thread records what it wants; the port's thread, stack lock held,
    // brings the interface there once it is registered.
    void wantAddress6(const InetAddress& address, bool wanted);
    // An IP fragment, joined here and handed to the stack once whole
    // (NetconFragments.cpp); false for any other frame. Port's thread,
    // stack lock held.
    bool joinFragment(const uint8_t* frame, size_t length);
    void syncAddresses6();
    void closeAll();
    void noteCounts();

    const uint64_t nwid_;
    const PortFrameHandler handler_;
    void* const handlerArg_;
    const uint64_t mac_;
    const unsigned mtu_;
    const std::string homePath_;
    std::string rpcPath_;
    // Frames the stack holds; freed after the stack is unloaded (declared
    // first, destroyed last).
    std::unique_ptr<InboundFrames> stackFrames_;
    std::unique_ptr<LwipStack> stack_;
    std::unique_ptr<struct netif> netif_;  // registered with the stack at the first IPv4 address
    bool netifRegistered_ = false;          // guarded by the stack lock
    InetAddress interfaceWanted_;           // guarded by the stack lock: first IPv4 address assigned
    InetAddress netifAddress_;              // guarded by the stack lock
    std::vector<InetAddress> netifAddresses6_;  // guarded by the stack lock: the interface's IPv6 addresses
    std::vector<InetAddress> wanted6_;          // guarded by the stack lock: those assigned
    bool addresses6Changed_ = false;            // guarded by the stack lock
    bool ip6Started_ = false;                   // guarded by the stack lock: link-local made
    // Every IPv6 address of the interface, link-local included, 16 bytes
    // each: frames claiming them as source never reach the stack. Port's
    // thread only.
    std::vector<uint8_t> ownSources6_;
    IpReassembly reassembly_;            // port's thread only
    std::vector<uint8_t> joinedPacket_;  // port's thread only

    std::atomic<bool> enabled_{true};
    std::atomic<bool> interfaceUp_{false};  // netifRegistered_ for other threads
    std::atomic<bool> run_{true};
    std::atomic<bool> orphaned_{false};  // retire() on own thread: the thread frees the port
    Phy<NetconEthernetTap*> phy_;
    gid_t rpcGroup_ = 0;                 // members may use the RPC sockets
    PhySocket* listener_ = nullptr;      // at the shared path, when it was free
    PhySocket* homeListener_ = nullptr;  // in the home, when there is one
    Thread thread_;

    mutable Mutex ipsLock_;  // guards ips_
    std::vector<InetAddress> ips_;
    Mutex multicastLock_;  // guards multicastGroups_
    std::vector<MulticastGroup> multicastGroups_;

    // Frames between the service and the port's thread.
    Mutex inboundLock_;  // guards inbound_
    std::deque<InboundFrame*> inbound_;  // owned
    Mutex outboundLock_;  // guards outbound_
    std::vector<std::vector<uint8_t>> outbound_;
    std::vector<std::vector<uint8_t>> outboundSpare_;  // port's thread only

    // RPC state: port's thread only.
    std::list<std::unique_ptr<Connection>> connections_;
    std::vector<Connection*> deliveryQueue_;  // each at most once; a closed one's place is null
    std::vector<PhySocket*> rpcSockets_;
    std::map<PhySocket*, RpcFramer> rpcFramers_;  // each RPC socket's stream of requests
    PhySocket* feeding_ = nullptr;                // whose requests are being handled
    // The user of each RPC socket's client, charged one descriptor for it.
    std::map<PhySocket*, uid_t> rpcOwner_;
    EndedConnections ended_;  // connections reset or timed out lately; port's thread
    int32_t lastRpcCount_ = -1;
    uint64_t lastConnectionId_ = 0;
    // The port's thread holds the stack lock (taken by a StackGuard).
    bool lockedHere_ = false;
    // The last closeConnection had to abort its control block.
    bool lastCloseAborted_ = false;
    // Mirror of the two list sizes for other threads (tests).
    std::atomic<unsigned> rpcSocketCount_{0};
    std::atomic<unsigned> connectionCount_{0};
    std::atomic<size_t> heldBytesHighWater_{0};  // written on the port's thread only

    // Datagram sockets: port's thread only, except the atomics.
    std::unique_ptr<LwipMoreCalls> moreCalls_;  // looked up at first use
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
