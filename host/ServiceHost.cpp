#include "host/ServiceHost.hpp"

#include <ifaddrs.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "controller/ControllerLease.hpp"
#include "controller/NetworkController.hpp"
#include "controller/RefreshPacer.hpp"
#include "core/Utils.hpp"
#include "engine/NodeEngine.hpp"
#include "host/BindError.hpp"
#include "host/ControlApi.hpp"
#include "host/DashboardDirectory.hpp"
#include "host/ControllerRoutes.hpp"
#include "host/HttpConnection.hpp"
#include "host/Log.hpp"
#include "host/OsUtils.hpp"
#include "host/ServiceStateLog.hpp"
#include "host/TcpTunnel.hpp"
#include "host/UdpSend.hpp"

namespace kv {

namespace {

// Tuning of the main loop (our choices, not protocol values).
constexpr unsigned BIND_ATTEMPTS_RANDOM = 256;
constexpr unsigned RANDOM_PORT_FIRST = 40000;
constexpr unsigned RANDOM_PORT_SPAN = 25500;
constexpr uint64_t RESOLVE_INTERVAL_MS = 86400000;
constexpr uint64_t TUNNEL_UNNEEDED_AFTER_RECEIVE_MS = 29999;
constexpr uint64_t MULTICAST_SCAN_INTERVAL_MS = 5000;
constexpr uint64_t INTERFACE_SCAN_INTERVAL_MS = 300000;
constexpr uint64_t FIRST_INTERFACE_SCAN_DELAY_MS = 15000;
constexpr uint64_t IDLE_POLL_MS = 100;
constexpr unsigned DEFERRED_WORKERS = 2;
constexpr unsigned AUTH_TOKEN_LENGTH = 24;
constexpr unsigned MIN_GLOBAL_DATAGRAM = 16;
constexpr int UDP_DEFAULT_TTL = 255;

std::atomic<HostPortFactory> portFactory{nullptr};

ServiceHost* hostOf(void* user) { return static_cast<ServiceHost*>(user); }

long cbStateGet(NodeEngine*, void* user, const char* name, void* buf, unsigned long bufSize,
                unsigned long offset, unsigned long* totalSize) {
    return hostOf(user)->stateGet(name, buf, bufSize, offset, totalSize);
}
int cbStatePut(NodeEngine*, void* user, const char* name, const void* data, unsigned long len, int secure) {
    return hostOf(user)->statePut(name, data, len, secure != 0);
}
int cbSendWirePacket(NodeEngine*, void* user, const struct sockaddr_storage*,
                     const struct sockaddr_storage* remote, const void* data, unsigned int len, unsigned int ttl) {
    return hostOf(user)->sendWirePacket(remote, data, len, ttl);
}
void cbDeliverFrame(NodeEngine*, void* user, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                    unsigned int etherType, unsigned int, const void* data, unsigned int len) {
    hostOf(user)->deliverFrame(nwid, sourceMac, destMac, etherType, data, len);
}
int cbConfigurePort(NodeEngine*, void* user, uint64_t nwid, PortOperation op, const NetworkRecord* record) {
    ServiceHost* host = hostOf(user);
    const int rc = host->configurePort(nwid, op, record);
    if (rc != 0) host->notePortError();
    return rc;
}
void cbReportEvent(NodeEngine*, void* user, EngineEvent event, const void* data) {
    hostOf(user)->reportEvent(event, data);
}

const EngineCallbacks CALLBACKS = {cbStateGet, cbStatePut, cbSendWirePacket,
                                   cbDeliverFrame, cbConfigurePort, cbReportEvent};

// A run of datagrams from one peer may reach the socket as one (a
// segmented send, or the kernel's receive offload): it is read as one and
// the loop hands over its datagrams one by one, so the kernel queues one
// buffer instead of cutting it. Kernels without it deliver datagrams singly.
void acceptJoinedDatagrams(PhySocket* udp) {
    if (!udp) return;
    const int on = 1;
    (void)::setsockopt(udp->descriptor, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

bool isSkippedInterface(const char* name, const std::vector<std::string>& portDevices) {
    for (const char* prefix : {"lo", "kv", "tun", "tap"})
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
    for (const std::string& d : portDevices)
        if (d == name) return true;
    return false;
}

std::string stripToken(const std::string& text) {
    static const char STRIP[] = {'\0', '\t', '\n', '\r', ' '};
    auto stripped = [](char ch) { return std::memchr(STRIP, ch, sizeof(STRIP)) != nullptr; };
    size_t b = 0, e = text.size();
    while (b < e && stripped(text[b])) ++b;
    while (e > b && stripped(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace

// The control API's view of the engine and of this host.
class ServiceHost::EngineBackend : public ControlApiBackend {
public:
    EngineBackend(ServiceHost& host, NodeEngine& engine) : host_(host), engine_(engine) {}
    void queryStatus(StatusRecord* status) override { engine_.queryStatus(status); }
    PeerList* queryPeers() override { return engine_.queryPeers(); }
    NetworkList* queryNetworks() override { return engine_.queryNetworks(); }
    void freeQueryResult(void* result) override { NodeEngine::freeQueryResult(result); }
    std::string joinNetwork(uint64_t nwid) override {
        std::string failure = host_.joinNetworkStored(nwid);
        if (host_.stateLog_) host_.stateLog_->pollNow(now());
        return failure;
    }
    void leaveNetwork(uint64_t nwid) override {
        engine_.leaveNetwork(nwid);
        if (host_.stateLog_) host_.stateLog_->pollNow(now());
    }
    std::string portDeviceName(uint64_t nwid) override { return host_.portDeviceName(nwid); }
    std::string portErrorReason(uint64_t nwid) override { return host_.portErrorReason(nwid); }
    bool tcpFallbackActive() override { return host_.tcpFallbackActive(); }
    void queryCounters(CounterRecord* counters) override { engine_.queryCounters(counters); }
    uint64_t portErrorCount() override { return host_.portErrorCount(); }
    uint64_t startTime() override { return started_; }

private:
    ServiceHost& host_;
    NodeEngine& engine_;
    const uint64_t started_ = now();  // made as the service starts its engine
};

void ServiceHost::WorkerThread::threadMain() {
    NodeEngine* engine;
    {
        Mutex::Lock l(host->workerGateLock_);
        if (!host->workerGateOpen_ || !host->engine_) return;
        engine = host->engine_;
    }
    try {
        engine->runDeferredWorker();
    } catch (...) {
        // The worker only ends early; the engine decodes HELLOs inline then.
    }
}

ServiceHost* ServiceHost::create(const std::string& homePath, unsigned port) {
    return new ServiceHost(homePath, port);
}

void ServiceHost::setPortFactory(HostPortFactory factory) { portFactory.store(factory); }

namespace {

// Every network's port holds descriptors for its programs' sockets; the
// soft limit a service is started with (often 1,024) is far below what the
// system allows it. Each port bounds what one client may hold.
void raiseDescriptorLimit() {
    struct rlimit r;
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

ServiceHost::ServiceHost(const std::string& homePath, unsigned port)
    : homePath_(homePath.empty() ? std::string(".") : homePath), phy_(this, false, false),
      udpOutput_(&sendUdpBatch, "kv-udp-out") {
    raiseDescriptorLimit();
    bindSockets(port);
    initRelaySetting();
    (void)OsUtils::writeFile(homePath_ + "/kelvorin-one.port", std::to_string(port_));
}

void ServiceHost::bindSockets(unsigned requested) {
    static const uint8_t ANY4[4] = {0, 0, 0, 0};
    static const uint8_t ANY6[16] = {};
    const unsigned attempts = requested ? 1 : BIND_ATTEMPTS_RANDOM;
    std::string lastFailure;
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        unsigned p = requested;
        if (!p) {
            uint32_t r;
            Utils::getSecureRandom(&r, sizeof(r));
            p = RANDOM_PORT_FIRST + (r % RANDOM_PORT_SPAN);
        }
        localV4_.set(ANY4, 4, p);
        udp4_ = phy_.openUdp(localV4_.asSockaddr(), &localV4_);
        if (!udp4_) {
            lastFailure = "UDP 0.0.0.0/" + std::to_string(p) + ": " + std::strerror(errno);
            continue;
        }
        // Datagrams leave with 255 hops unless one asks for fewer: a low
        // TTL (NAT traversal) travels with its own datagram, so the socket
        // option never changes again and senders need no lock around it.
        const int hops = UDP_DEFAULT_TTL;
        (void)::setsockopt(udp4_->descriptor, IPPROTO_IP, IP_TTL, &hops, sizeof(hops));
        acceptJoinedDatagrams(udp4_);
        const InetAddress loopback4(InetAddress::LO4.ipBytes(), 4, p);
        tcp4_ = phy_.openTcpListener(loopback4.asSockaddr(), this);
        if (!tcp4_) {
            lastFailure = "TCP 127.0.0.1/" + std::to_string(p) + ": " + std::strerror(errno);
            phy_.close(udp4_, false);
            udp4_ = nullptr;
            continue;
        }
        // IPv6 is optional: a host without it still serves IPv4.
        localV6_.set(ANY6, 16, p);
        udp6_ = phy_.openUdp(localV6_.asSockaddr(), &localV6_);
        acceptJoinedDatagrams(udp6_);
        const InetAddress loopback6(InetAddress::LO6.ipBytes(), 16, p);
        tcp6_ = phy_.openTcpListener(loopback6.asSockaddr(), this);
        port_ = p;
        return;
    }
    if (attempts > 1) lastFailure += " (last of " + std::to_string(attempts) + " random ports tried)";
    throw BindError(lastFailure);
}

ServiceHost::~ServiceHost() {
    // Connections first: their records point into connections_, which is
    // gone by the time the loop's own destructor would report them.
    cleanUp();
    udpOutput_.stop();  // its last datagrams leave before the sockets close
    phy_.close(udp4_, true);
    phy_.close(udp6_, true);
    phy_.close(tcp4_, true);
    phy_.close(tcp6_, true);
}

TerminationReason ServiceHost::terminationReason() const {
    Mutex::Lock l(terminationLock_);
    return reason_;
}

std::string ServiceHost::fatalErrorMessage() const {
    Mutex::Lock l(terminationLock_);
    return fatalMessage_;
}

void ServiceHost::terminate() {
    run_.store(false);
    phy_.wake();
}

void ServiceHost::setFatal(TerminationReason reason, const std::string& message) {
    Mutex::Lock l(terminationLock_);
    reason_ = reason;
    fatalMessage_ = message;
}

std::string ServiceHost::portDeviceName(uint64_t nwid) const {
    Mutex::Lock l(portsLock_);
    const auto p = ports_.find(nwid);
    return p == ports_.end() ? std::string() : p->second->name();
}

std::string ServiceHost::portErrorReason(uint64_t nwid) const {
    Mutex::Lock l(portsLock_);
    const auto e = portErrors_.find(nwid);
    return e == portErrors_.end() ? std::string() : e->second;
}

bool ServiceHost::tcpFallbackActive() const { return tunnel_.load() != nullptr; }

bool ServiceHost::loadAuthToken(std::string& token) {
    const std::string path = homePath_ + "/authtoken.secret";
    std::string text;
    if (OsUtils::readFile(path, text)) token = stripToken(text);
    Utils::wipe(&text[0], text.size());
    // A file that holds nothing usable would lock every client out for
    // good; it is replaced like a missing one.
    if (!token.empty()) return true;
    static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[AUTH_TOKEN_LENGTH];
    Utils::getSecureRandom(random, sizeof(random));
    token.assign(AUTH_TOKEN_LENGTH, 'a');
    for (unsigned i = 0; i < AUTH_TOKEN_LENGTH; ++i) token[i] = ALPHABET[random[i] % 36];
    Utils::wipe(random, sizeof(random));
    // Created 0600 from its first byte, and replaced whole or not at all.
    return OsUtils::writeSecretFile(path, token);
}

void ServiceHost::rejoinNetworks() {
    for (const std::string& name : OsUtils::listDirectory(homePath_ + "/networks.d")) {
        const size_t dot = name.rfind('.');
        if (dot != 16 || name.compare(16, std::string::npos, ".conf") != 0) continue;
        engine_->joinNetwork(std::strtoull(name.substr(0, 16).c_str(), nullptr, 16));
    }
}

TerminationReason ServiceHost::run() {
    std::string token;
    if (!loadAuthToken(token)) {
        setFatal(FATAL_ERROR, "authtoken.secret could not be written");
        return FATAL_ERROR;
    }
    const std::string identityFailure = identityReadFailure();
    if (!identityFailure.empty()) {
        Utils::wipe(&token[0], token.size());
        setFatal(FATAL_ERROR, identityFailure);
        return FATAL_ERROR;
    }
    removeStaleTemporaries();
    try {
        engine_ = new NodeEngine(now(), this, CALLBACKS);
        backend_.reset(new EngineBackend(*this, *engine_));
        controlApi_.reset(new ControlApi(*backend_, dashboardDirectory(homePath_)));
        controlApi_->addAuthToken(token);
        Utils::wipe(&token[0], token.size());
        stateLog_.reset(new ServiceStateLog(*backend_, homePath_, port_, [this] { return worldRoots(*engine_); }));
        stateLog_->started(now());
        if (!takeControllerLease()) {
            cleanUp();
            return terminationReason();
        }
        openController();
        rejoinNetworks();
        {
            Mutex::Lock l(workerGateLock_);
            workerGateOpen_ = true;
        }
        for (unsigned i = 0; i < DEFERRED_WORKERS; ++i) {
            workers_.emplace_back(new WorkerThread{this, Thread()});
            workers_.back()->thread = Thread::start(workers_.back().get());
        }
        startDataWorkers();
        reportReady();
        mainLoop();
        Mutex::Lock l(terminationLock_);
        if (reason_ == RUNNING) reason_ = STOPPED;
    } catch (const std::exception& e) {
        setFatal(FATAL_ERROR, e.what());
    } catch (...) {
        setFatal(FATAL_ERROR, "unexpected exception in main thread");
    }
    cleanUp();
    return terminationReason();
}

void ServiceHost::mainLoop() {
    uint64_t t = now();
    nextBackgroundDeadline_ = 0;
    lastWake_ = t;
    uint64_t expectedClock = t;
    uint64_t lastResolve = 0;
    uint64_t lastMulticastScan = 0;
    uint64_t lastInterfaceScan = t - (INTERFACE_SCAN_INTERVAL_MS - FIRST_INTERFACE_SCAN_DELAY_MS);

    while (run_.load()) {
        t = now();
        if (nextBackgroundDeadline_ <= t) {
            // A failed pass leaves the deadline as it was, so the next loop
            // pass tries again.
            (void)engine_->runBackgroundTasks(t, &nextBackgroundDeadline_);
        }
        finishControllerAnswers();
        const uint64_t controllerWait = std::min(sendControllerRefreshes(t), checkControllerLease());
        if (isClockJump(t, expectedClock)) lastWake_ = t;
        if (t - lastResolve >= RESOLVE_INTERVAL_MS) {
            if (relayResolver_) relayResolver_->resolveNow();
            lastResolve = t;
        }
        HostConnection* tunnel = tunnel_.load();
        if (tunnel && t - lastGlobalReceive_.load(std::memory_order_relaxed) <= TUNNEL_UNNEEDED_AFTER_RECEIVE_MS)
            phy_.close(tunnel->socket(), true);
        if (t - lastMulticastScan >= MULTICAST_SCAN_INTERVAL_MS || multicastScanDue_.exchange(false)) {
            scanMulticast();
            lastMulticastScan = t;
        }
        if (t - lastInterfaceScan >= INTERFACE_SCAN_INTERVAL_MS) {
            scanInterfaces();
            lastInterfaceScan = t;
        }
        // Retries the engine queued while handling input come before the
        // next ping pass.
        nextBackgroundDeadline_ = std::min(nextBackgroundDeadline_, engine_->queuedWorkDeadline());
        if (stateLog_) {
            if (stateLogDue_.exchange(false)) stateLog_->pollNow(t);
            else stateLog_->poll(t);
        }
        closeExpiredConnections(t);
        applyTunnelWork();
        syncPortDevices();
        const uint64_t timeout =
            std::min(nextBackgroundDeadline_ > t ? nextBackgroundDeadline_ - t : IDLE_POLL_MS, controllerWait);
        // With nothing ready the loop sleeps in the kernel until the
        // next deadline or activity; it never waits awake.
        if (phy_.poll(timeout)) {
            flushDataWorkers();
            releasePortFrames();
        }
        expectedClock = t + timeout;
    }
}

void ServiceHost::scanMulticast() {
    // Changes are taken under the ports lock and handed to the engine after
    // it: joining a network takes the engine's networks lock and then the
    // ports lock, so this side must never hold them the other way round.
    struct Change {
        uint64_t nwid;
        std::vector<MulticastGroup> added, removed;
    };
    std::vector<Change> changes;
    {
        Mutex::Lock l(portsLock_);
        for (auto& p : ports_) {
            Change c{p.first, {}, {}};
            p.second->collectMulticastChanges(c.added, c.removed);
            if (!c.added.empty() || !c.removed.empty()) changes.push_back(std::move(c));
        }
    }
    for (const Change& c : changes) {
        for (const MulticastGroup& g : c.added) engine_->subscribeMulticast(c.nwid, g.mac().toInt(), g.adi());
        for (const MulticastGroup& g : c.removed) engine_->unsubscribeMulticast(c.nwid, g.mac().toInt(), g.adi());
    }
}

void ServiceHost::scanInterfaces() {
    std::vector<std::string> portDevices;
    {
        Mutex::Lock l(portsLock_);
        for (const auto& p : ports_) portDevices.push_back(p.second->name());
    }
    engine_->clearLocalAddresses();
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (const struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name || !i->ifa_addr || isSkippedInterface(i->ifa_name, portDevices)) continue;
        InetAddress a;
        if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) {
            a.set(i->ifa_addr);
            a.setPort(port_);
        }
        engine_->addLocalAddress(a);
    }
    ::freeifaddrs(list);
}

void ServiceHost::cleanUp() {
    // Their work in flight still reaches the ports and the engine.
    stopDataWorkers();
    phy_.close(tunnelConnecting_, true);
    while (!connections_.empty()) {
        HostConnection* c = *connections_.begin();
        phy_.close(c->socket(), true);
        // A record the loop no longer reports is ours to drop.
        if (connections_.erase(c)) delete c;
    }
    {
        std::map<uint64_t, std::shared_ptr<HostPort>> closing;  // destroyed after the lock, as in configurePort
        Mutex::Lock l(portsLock_);
        closing.swap(ports_);
        portAddresses_.clear();
    }
    unwatchPortDevices();
    controlApi_.reset();
    stateLog_.reset();
    backend_.reset();
    {
        Mutex::Lock l(workerGateLock_);
        workerGateOpen_ = false;
    }
    // A worker past the gate uses the engine until it returns, however late
    // it was scheduled: the engine goes only once every worker is joined.
    if (engine_) engine_->stopDeferredWorkers();
    for (auto& w : workers_) Thread::join(w->thread);
    workers_.clear();
    delete engine_;
    engine_ = nullptr;
    closeController();
}

void ServiceHost::phyOnDatagram(PhySocket*, void** uptr, const struct sockaddr* from, void* data,
                                unsigned long len) {
    if (!engine_) return;
    const uint64_t t = now();
    const InetAddress sender(from);
    if (len >= MIN_GLOBAL_DATAGRAM && sender.addressScope() == IP_SCOPE_GLOBAL)
        lastGlobalReceive_.store(t, std::memory_order_relaxed);
    const InetAddress& local = *static_cast<const InetAddress*>(*uptr);
    if (queueDatagram(t, local, sender, data, static_cast<unsigned>(len))) return;
    holdPortFrames();
    (void)feedEngine(t, local, sender, data, static_cast<unsigned>(len));
}

bool ServiceHost::feedEngine(uint64_t t, const InetAddress& local, const InetAddress& from, const void* data,
                             unsigned len) {
    int code;
    try {
        code = int(engine_->processWirePacket(t, local, from, data, len));
    } catch (const std::bad_alloc&) {
        code = int(ResultCode::FATAL_OUT_OF_MEMORY);
    } catch (...) {
        code = 0;  // a bad datagram is only dropped
    }
    if (code >= 1 && code <= 999) {
        char message[96];
        std::snprintf(message, sizeof(message), "fatal error code from processWirePacket: %d", code);
        setFatal(FATAL_ERROR, message);
        terminate();
        return false;
    }
    return true;
}

int ServiceHost::sendWirePacket(const struct sockaddr_storage* remote, const void* data, unsigned len,
                                unsigned ttl) {
    const InetAddress to(*remote);
    OutputPacket datagram;
    datagram.to = &to;
    datagram.data = data;
    datagram.length = len;
    if (to.isV6()) {
        if (!udp6_) return -1;
        datagram.descriptor = udp6_->descriptor;
        return offerDatagram(datagram) ? 0 : -1;
    }
    if (!to.isV4()) return -1;
    int result = -1;
    if (udp4_) {
        datagram.descriptor = udp4_->descriptor;
        datagram.ttl = ttl;
        result = offerDatagram(datagram) ? 0 : -1;
    }
    if (len >= MIN_GLOBAL_DATAGRAM && to.addressScope() == IP_SCOPE_GLOBAL && tunnelDatagram(to, data, len))
        result = 0;
    return result;
}

void ServiceHost::deliverFrame(uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType,
                               const void* data, unsigned len) {
    constexpr uint64_t MAC48 = 0xffffffffffffULL;
    // Made by a worker: written once every earlier piece's frames are.
    if (WorkItem* item = OrderedWorkers::current()) {
        item->addFrame(nwid, sourceMac & MAC48, destMac & MAC48, etherType, data, len);
        return;
    }
    Mutex::Lock l(portsLock_);
    const auto p = ports_.find(nwid);
    if (p != ports_.end()) p->second->put(sourceMac & MAC48, destMac & MAC48, etherType, data, len);
}

void ServiceHost::portFrameHandler(void* arg, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                                   unsigned etherType, unsigned vlanId, const void* data, unsigned len) {
    ServiceHost* host = static_cast<ServiceHost*>(arg);
    const uint64_t t = now();
    if (host->queueLocalFrame(t, nwid, sourceMac, destMac, etherType, vlanId, data, len)) return;
    host->feedLocalFrame(t, nwid, sourceMac, destMac, etherType, vlanId, data, len);
}

void ServiceHost::feedLocalFrame(uint64_t t, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                                 unsigned etherType, unsigned vlanId, const void* data, unsigned len) {
    // Runs on the port's thread, a worker, or in the main loop's
    // readFrames(), where an escaping exception would end the process or
    // the loop: a frame the engine cannot take is dropped.
    try {
        if (engine_) engine_->processLocalFrame(t, nwid, sourceMac, destMac, etherType, vlanId, data, len);
    } catch (...) {
    }
}

int ServiceHost::configurePort(uint64_t nwid, PortOperation op, const NetworkRecord* record) {
    constexpr int PORT_FAILED = -999;
    std::shared_ptr<HostPort> retiredPort;  // declared before the lock, so destroyed after it is released
    Mutex::Lock l(portsLock_);
    switch (op) {
        case PORT_UP:
            if (!ports_.count(nwid)) {
                const HostPortFactory factory = portFactory.load();
                try {
                    if (factory && record) {
                        HostPort* port = factory(homePath_, record->mac & 0xffffffffffffULL, record->mtu, nwid,
                                                 &ServiceHost::portFrameHandler, this);
                        if (port) {
                            ports_[nwid].reset(port);
                            portsChanged_.store(true);
                            portErrors_.erase(nwid);
                        }
                    }
                } catch (const std::exception& e) {
                    Log::write(LOG_LEVEL_ERROR, "unable to configure virtual network port: %s", e.what());
                    portErrors_[nwid] = e.what();
                    return PORT_FAILED;
                } catch (...) {
                    portErrors_[nwid] = "unknown failure while making the port";
                    return PORT_FAILED;
                }
            }
            // fall through
        case PORT_CONFIG_UPDATE: {
            const auto p = ports_.find(nwid);
            if (p == ports_.end() || !record) return PORT_FAILED;
            HostPort& port = *p->second;
            port.setPortEnabled(record->enabled != 0);
            port.setBroadcastEnabled(record->broadcastEnabled != 0);
            std::vector<InetAddress> wanted;
            const unsigned n = record->assignedAddressCount < NETWORK_MAX_ASSIGNED_ADDRESSES
                                   ? record->assignedAddressCount
                                   : NETWORK_MAX_ASSIGNED_ADDRESSES;
            for (unsigned i = 0; i < n; ++i) wanted.emplace_back(record->assignedAddresses[i]);
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            std::vector<InetAddress>& current = portAddresses_[nwid];
            for (const InetAddress& a : wanted) {
                if (std::binary_search(current.begin(), current.end(), a)) continue;
                if (!port.assignAddress(a)) {
                    Log::write(LOG_LEVEL_ERROR, "unable to add ip address %s", a.toString().c_str());
                }
            }
            for (const InetAddress& a : current) {
                if (std::binary_search(wanted.begin(), wanted.end(), a)) continue;
                if (!port.unassignAddress(a)) {
                    Log::write(LOG_LEVEL_ERROR, "unable to remove ip address %s", a.toString().c_str());
                }
            }
            // New addresses mean new address-resolution groups: announce
            // them on the main loop's next pass rather than up to 5 s later
            // (not here: the engine may hold its networks lock).
            if (current != wanted) {
                multicastScanDue_.store(true);
                phy_.wake();
            }
            current.swap(wanted);
            return 0;
        }
        case PORT_DOWN:
        case PORT_DESTROY: {
            // Destroyed once the ports lock is let go: the port's thread may
            // be waiting for that lock (a frame on its way to another port)
            // while its destructor waits for the thread.
            const auto p = ports_.find(nwid);
            if (p != ports_.end()) {
                retiredPort = std::move(p->second);
                ports_.erase(p);
                portsChanged_.store(true);
                phy_.wake();  // the device goes once the loop stops watching it
            }
            portAddresses_.erase(nwid);
            portErrors_.erase(nwid);
            return 0;
        }
    }
    return 0;
}

void ServiceHost::reportEvent(EngineEvent event, const void* data) {
    if (event == EngineEvent::TRACE) {
        // Raised for every dropped packet, so it goes through the levelled,
        // rate-limited log and costs one comparison when tracing is off.
        if (data) Log::write(LOG_LEVEL_TRACE, "%s", static_cast<const char*>(data));
    } else if (event == EngineEvent::ONLINE || event == EngineEvent::OFFLINE) {
        // Engine locks may be held here: the main loop writes the line.
        stateLogDue_.store(true);
        phy_.wake();
    } else if (event == EngineEvent::IDENTITY_COLLISION) {
        setFatal(ADDRESS_COLLISION, "identity/address collision");
        terminate();
    }
}

}  // namespace kv
