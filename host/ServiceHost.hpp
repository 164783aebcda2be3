#ifndef KV_HOST_SERVICEHOST_HPP
#define KV_HOST_SERVICEHOST_HPP

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "core/Thread.hpp"
#include "core/TrafficCounters.hpp"
#include "engine/EngineTypes.hpp"
#include "host/HostNameResolver.hpp"
#include "host/OrderedWorkers.hpp"
#include "host/PacketOutputStage.hpp"
#include "host/Phy.hpp"
#include "host/Service.hpp"
#include "host/ServiceHostPort.hpp"
#include "host/TerminationReason.hpp"

namespace kv {

class BodyBudget;
class ControlApi;
class ControllerRoutes;
class NetworkController;
class ControllerLease;
class RefreshPacer;
class HostConnection;
class NodeEngine;
class LocalController;
class ServiceStateLog;

// The running service on one home directory and port: binds the UDP port on
// 0.0.0.0 and :: and the control listeners on 127.0.0.1 and ::1, owns the
// engine and feeds it datagrams and time, implements the six host callbacks
// (the data store in the home directory among them), keeps one port per
// joined network, and serves the control interface.
//
// Threads: run() and every event-loop handler run on the thread calling
// run(). The host callbacks also run on the deferred workers and port
// threads. terminate() runs anywhere, signal handlers included.
class ServiceHost : public Service {
public:
    // homePath "" means the current directory; port 0 means a random port in
    // 40000..65499 (up to 256 tries). Binds the sockets and writes
    // "kelvorin-one.port". Throws BindError ("cannot bind to port", with the
    // address tried and the system's reason as its detail),
    // or the event loop's "unable to create pipes for select() abort".
    static ServiceHost* create(const std::string& homePath, unsigned port);

    // Closes the sockets with handler calls. Only after run() has returned
    // (or when run() was never called).
    ~ServiceHost() override;

    TerminationReason run() override;
    TerminationReason terminationReason() const;
    std::string fatalErrorMessage() const override;
    // The port's device name for a joined network, else "".
    std::string portDeviceName(uint64_t nwid) const;
    // Why the network's port could not be made, else "".
    std::string portErrorReason(uint64_t nwid) const;
    // Port set-ups and changes that failed since the start.
    uint64_t portErrorCount() const { return counterValue(portErrorCount_); }
    void notePortError() { countUp(portErrorCount_); }
    // True while a fallback tunnel connection exists.
    bool tcpFallbackActive() const;
    // Async-signal-safe: clears the run flag and wakes the loop.
    void terminate() override;

    unsigned port() const { return port_; }
    const std::string& homePath() const { return homePath_; }

    // Where ports come from. Without a factory a joined network reports a
    // port error; the service's front end sets the user-space stack port,
    // tests their own. Set before run().
    static void setPortFactory(HostPortFactory factory);

    // ---- data store: object names map below the home directory ----
    // The path for an object name, creating its directories; "" when the
    // name is refused (a "." right after another ".").
    std::string dataStorePath(const char* name) const;
    long stateGet(const char* name, void* buf, unsigned long bufSize, unsigned long offset,
                  unsigned long* totalSize) const;
    // A write that fails logs one line to stderr with the name and reason.
    int statePut(const char* name, const void* data, unsigned long len, bool secure) const;
    // Joins a network and checks that its membership was stored: "" when
    // it was, else why not, with the network left again. Main thread,
    // while run() is serving.
    std::string joinNetworkStored(uint64_t nwid);
    // Removes the temporaries of writes that were cut off (a killed
    // process leaves "<name>.tmp<pid>_<n>") in the home directory and its
    // subdirectories. Before the engine starts.
    void removeStaleTemporaries() const;
    // "" when "identity.secret" is readable or absent; else why it cannot
    // be read, which must stop the service rather than replace the
    // identity.
    std::string identityReadFailure() const;

    // ---- host callbacks besides the data store ----
    int sendWirePacket(const struct sockaddr_storage* remote, const void* data, unsigned len, unsigned ttl);
    void deliverFrame(uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType,
                      const void* data, unsigned len);
    int configurePort(uint64_t nwid, PortOperation op, const NetworkRecord* record);
    void reportEvent(EngineEvent event, const void* data);

    // ---- event-loop handler (Phy) ----
    void phyOnDatagram(PhySocket* s, void** uptr, const struct sockaddr* from, void* data, unsigned long len);
    void phyOnTcpConnect(PhySocket* s, void** uptr, bool success);
    void phyOnTcpAccept(PhySocket* listener, void** listenerUptr, PhySocket* s, void** uptr,
                        const struct sockaddr* from);
    void phyOnTcpClose(PhySocket* s, void** uptr);
    void phyOnTcpData(PhySocket* s, void** uptr, void* data, unsigned long len);
    void phyOnTcpWritable(PhySocket* s, void** uptr);
    void phyOnFileDescriptorActivity(PhySocket* s, void** uptr, bool readable, bool writable);
    void phyOnUnixAccept(PhySocket*, void**, PhySocket*, void**) {}
    void phyOnUnixClose(PhySocket*, void**) {}
    void phyOnUnixData(PhySocket*, void**, void*, unsigned long) {}

    // Last time a datagram of 16 bytes or more came from a global address.
    uint64_t lastGlobalReceive() const { return lastGlobalReceive_.load(std::memory_order_relaxed); }

private:
    // Lets tests drive the fallback rules without a minute of UDP silence.
    friend struct ServiceHostTunnelAccess;
    ServiceHost(const std::string& homePath, unsigned port);
    void bindSockets(unsigned port);
    // Reads the relay setting (ServiceHostTunnel.cpp).
    void initRelaySetting();

    bool loadAuthToken(std::string& token);
    void rejoinNetworks();
    void mainLoop();
    void scanMulticast();
    // After a pass that served traffic: waits awake a moment for an answer.
    // Ports may hold the frames of one pass over the network's datagrams
    // and write them joined when it ends (main thread).
    void holdPortFrames();
    void releasePortFrames();
    // Brings the main loop's watch of port devices in line with the ports
    // (ServiceHostDevices.cpp); does nothing unless a port came or went.
    void syncPortDevices();
    void unwatchPortDevices();
    void scanInterfaces();
    void cleanUp();
    void setFatal(TerminationReason reason, const std::string& message);
    std::string answerHttp(HostConnection& connection, const std::string& method,
                           const std::string& url, const std::map<std::string, std::string>& headers,
                           const std::string& body);
    void closeConnection(HostConnection* c);
    // Controller changes answer once committed (ServiceHostHttp.cpp): the
    // routes' thread queues the answer (any thread) and wakes the loop,
    // which hands it to the connection still waiting for it (main thread).
    void queueControllerAnswer(uint64_t id, unsigned status, std::string body);
    void finishControllerAnswers();
    // The network controller (host/ServiceHostController.cpp): opened after
    // the control API, closed after the engine; refreshes go out on the main
    // thread. A node whose SQLite database does not exist yet (it never made
    // a network) opens it on the first request under /controller instead,
    // so that a plain leaf neither creates the database nor runs the
    // library; until then requests for its networks are answered "not
    // found", as an empty database answers them.
    void openController();
    // Main thread: opens a deferred controller when the request names it.
    void openControllerFor(const std::string& url);
    void openControllerAt(const std::string& location);
    void closeController();
    // Sends the refreshes due at t (paced); returns how long the loop may
    // sleep before more are due.
    uint64_t sendControllerRefreshes(uint64_t t);
    // With the controller's state in PostgreSQL: waits (serving nothing)
    // until this service holds the controller lease and its grace has
    // passed, then keeps it; false when stopped meanwhile. True at once
    // with SQLite.
    bool takeControllerLease();
    // Ends the service when the lease was lost, so two services never
    // answer for one address at once; returns how long the loop may sleep
    // before the next look.
    uint64_t checkControllerLease();
    // Control connections: room for one more under the cap, and the
    // timeouts of HostConnection applied at time t. Main thread.
    void makeRoomForConnection();
    void closeExpiredConnections(uint64_t t);
    // The TCP fallback rules for a global IPv4 send (ServiceHostTunnel.cpp):
    // true when the tunnel took the datagram. Any thread.
    bool tunnelDatagram(const InetAddress& to, const void* data, unsigned len);
    // Main thread: the loop changes other threads asked for (write interest
    // on the tunnel, a connect to the relay).
    void applyTunnelWork();
    void requestTunnelWork(bool write, const InetAddress* connectTo);
    void tunnelData(HostConnection* c, const void* data, unsigned long len);
    // processWirePacket with the fatal-result rule; false after a fatal one.
    bool feedEngine(uint64_t t, const InetAddress& local, const InetAddress& from, const void* data, unsigned len);

    static void portFrameHandler(void* arg, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                                 unsigned etherType, unsigned vlanId, const void* data, unsigned len);
    // processLocalFrame; a frame the engine cannot take is dropped. Any thread.
    void feedLocalFrame(uint64_t t, uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType,
                        unsigned vlanId, const void* data, unsigned len);

    // ---- data path workers (ServiceHostWorkers.cpp) ----
    // Sealing and unsealing run on workers while traffic is busy; what they
    // make reaches the device and the sockets in the order the loop read
    // it. Off unless KELVORIN_DATA_WORKERS asks for some (bounded by the
    // cores); started after the engine.
    void startDataWorkers();
    // Processes and writes what is in flight, then ends the workers: before
    // the engine and the ports go.
    void stopDataWorkers();
    // Main thread: true when a worker will do it (a burst is on, or work is
    // still in flight that this must not overtake); false: do it in line.
    bool queueDatagram(uint64_t t, const InetAddress& local, const InetAddress& from, const void* data,
                       unsigned len);
    bool queueLocalFrame(uint64_t t, uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType,
                         unsigned vlanId, const void* data, unsigned len);
    // Main thread, at the end of a loop pass: what it queued goes to a worker.
    void flushDataWorkers();
    // A datagram for the socket: kept with the work being processed on this
    // thread, else handed to the output stage.
    bool offerDatagram(const OutputPacket& datagram);
    WorkItem* claimWork(uint64_t t);
    static void processWork(void* arg, WorkItem& item);
    static void releaseWork(void* arg, WorkItem* const* items, size_t count);

    struct WorkerThread {
        ServiceHost* host;
        Thread thread;
        void threadMain();
    };
    class EngineBackend;

    const std::string homePath_;
    // Every socket callback passes a pointer to one of these two as the local
    // address of a datagram.
    InetAddress localV4_;
    InetAddress localV6_;
    // Its UDP sockets keep their checksums: the kernel then takes runs of
    // datagrams to one peer as one segmented send (and computes the sums on
    // the way, or lets the device do it).
    Phy<ServiceHost*> phy_;
    PhySocket* udp4_ = nullptr;
    PhySocket* udp6_ = nullptr;
    PhySocket* tcp4_ = nullptr;
    PhySocket* tcp6_ = nullptr;
    unsigned port_ = 0;
    // Every datagram leaves through it; stopped before the sockets close.
    PacketOutputStage udpOutput_;

    // Created in run(), destroyed at its end; null otherwise. Read by the
    // callbacks, which only run while it exists.
    NodeEngine* engine_ = nullptr;
    std::unique_ptr<EngineBackend> backend_;
    std::unique_ptr<ControlApi> controlApi_;
    std::unique_ptr<ServiceStateLog> stateLog_;  // main thread only; lives with backend_
    std::unique_ptr<NetworkController> controller_;  // null when its database cannot be used
    std::unique_ptr<ControllerRoutes> controllerRoutes_;
    std::unique_ptr<ControllerLease> controllerLease_;  // main thread; null with SQLite
    std::unique_ptr<RefreshPacer> refreshPacer_;        // main thread; with controller_
    bool takeoverDue_ = false;  // main thread: took the lease, members not yet told
    bool controllerDeferred_ = false;  // main thread: opened on first use
    // Answers for this node's networks while the controller is deferred;
    // kept until the engine is gone, which may still be calling it.
    std::unique_ptr<LocalController> noNetworksYet_;
    std::vector<std::unique_ptr<WorkerThread>> workers_;
    // Made and ended on the main thread in run(), read only there.
    std::unique_ptr<OrderedWorkers> dataWorkers_;
    uint64_t lastQueuedUs_ = 0;  // main thread only: when work was last offered to the workers
    std::vector<OutputPacket> releasedDatagrams_;  // the releasing thread's only (one at a time)
    // A worker enters the engine only while the gate is open: one scheduled
    // after clean-up began never touches it; one already inside is joined
    // before the engine is destroyed.
    Mutex workerGateLock_;  // guards workerGateOpen_ and the entries into the engine
    bool workerGateOpen_ = false;

    // Written on the main thread and by sendWirePacket on any thread; the
    // values only steer heuristics, so relaxed suffices.
    std::atomic<uint64_t> lastGlobalReceive_{0};
    std::atomic<uint64_t> lastGlobalSend_{0};
    std::atomic<uint64_t> lastWake_{0};  // relaxed, as the two above
    // Bumped with countUp from the engine's configurePort callback.
    std::atomic<uint64_t> portErrorCount_{0};
    uint64_t nextBackgroundDeadline_ = 0;
    // Ports hold frames until the pass over datagrams ends. Changed under
    // portsLock_; read first without it, so a datagram handed in on another
    // thread (as tests do) takes the lock only to start holding; relaxed, as
    // a stale read costs one lock, or one pass before the frames leave.
    std::atomic<bool> framesHeld_{false};

    mutable Mutex portsLock_;  // guards ports_, portAddresses_ and portErrors_
    // Why making a network's port failed, until it is made or the network left.
    std::map<uint64_t, std::string> portErrors_;
    // Shared, so the main loop can read a port's device outside the lock
    // while another thread retires the port.
    std::map<uint64_t, std::shared_ptr<HostPort>> ports_;
    // A port came or went since the main loop last matched its device watches.
    std::atomic<bool> portsChanged_{false};
    // Main thread only: the port devices the loop watches, by network. The
    // loop watches a duplicate of the port's descriptor, so a port retired
    // on another thread never leaves it watching a closed (or reused)
    // descriptor number; the device goes once the duplicate is closed too.
    struct WatchedDevice {
        uint64_t nwid;
        const HostPort* port;
        int descriptor;
        PhySocket* socket;
    };
    std::map<uint64_t, WatchedDevice> watchedDevices_;
    std::map<uint64_t, std::vector<InetAddress>> portAddresses_;

    std::set<HostConnection*> connections_;  // main thread only
    struct ControllerAnswer {
        uint64_t id;
        unsigned status;
        std::string body;
    };
    Mutex controllerAnswersLock_;  // guards controllerAnswers_
    std::vector<ControllerAnswer> controllerAnswers_;
    // Main thread only: the connections waiting for a deferred answer, by
    // its id (ids are never reused, so an answer never reaches a newer
    // connection that took a closed one's place).
    std::map<uint64_t, HostConnection*> awaitingAnswers_;
    uint64_t lastAnswerId_ = 0;
    std::unique_ptr<BodyBudget> bodyBudget_;  // main thread only; made at the first accept
    std::atomic<HostConnection*> tunnel_{nullptr};
    // Held by other threads while they use the tunnel connection, and by the
    // main thread while it drops it, so the connection cannot go meanwhile.
    Mutex tunnelLock_;
    // The fallback relay from the setting; null when none is set.
    std::unique_ptr<HostNameResolver> relayResolver_;
    unsigned relayPort_ = 0;
    Mutex tunnelWorkLock_;  // guards tunnelWantsWrite_, tunnelConnectTo_ and tunnelFirstFrame_
    bool tunnelWantsWrite_ = false;
    InetAddress tunnelConnectTo_;  // nil: no connect asked for
    // The packet whose send started the latest connect, framed: it goes into
    // the tunnel right after the hello, so the first exchange through the
    // relay does not wait for the next send.
    std::string tunnelFirstFrame_;
    // The relay connect still in progress, if any (main thread only): a new
    // attempt replaces it, so a relay that never answers pins one socket.
    PhySocket* tunnelConnecting_ = nullptr;

    mutable Mutex terminationLock_;  // guards reason_ and fatalMessage_
    TerminationReason reason_ = RUNNING;
    std::string fatalMessage_;

    // Cleared by terminate(); lock-free so a signal handler may clear it.
    std::atomic<bool> run_{true};
    std::atomic<bool> multicastScanDue_{false};  // set by configurePort, taken by the main loop
    // Set when the engine reports ONLINE or OFFLINE, taken by the main loop,
    // which then logs the change at once instead of at its next poll.
    std::atomic<bool> stateLogDue_{false};
};

}  // namespace kv

#endif
