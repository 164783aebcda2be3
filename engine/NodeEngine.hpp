#ifndef KV_ENGINE_NODEENGINE_HPP
#define KV_ENGINE_NODEENGINE_HPP

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "core/RefPtr.hpp"
#include "core/Salsa20.hpp"
#include "engine/EngineContext.hpp"
#include "engine/EngineTypes.hpp"

namespace kv {

class Network;

constexpr unsigned PATH_TEST_MAX_HOPS = 512;
constexpr unsigned PATH_TEST_MAX_BREADTH = 256;

// A path test, owned by the caller for as long as it is registered
// (beginPathTest .. endPathTest).
struct PathTest {
    uint64_t testId;
    uint64_t timestamp;
    uint64_t credentialNwid;  // 0 for none
    struct Hop {
        uint32_t flags;
        uint32_t breadth;
        uint64_t addresses[PATH_TEST_MAX_BREADTH];
    } hops[PATH_TEST_MAX_HOPS];
    uint32_t hopCount;
    int32_t reportAtEachHop;
    void* userPtr;
    // Set by beginPathTest; called with the engine, the test and the
    // decoded report (a PathTestReport, engine/PathOpcodes.hpp).
    void (*reportCallback)(NodeEngine*, PathTest*, const void*);
};

// The protocol engine as one object. No I/O and no clock: the host passes
// the time into every operation and receives everything the engine wants
// done through the six callbacks. May be entered from the host's I/O thread
// and any number of deferred-packet workers at once.
class NodeEngine {
public:
    // Throws std::bad_alloc, or std::runtime_error("unable to write
    // identity.secret" / "unable to write identity.public"), or other errors.
    // random (null: the kernel's source) must outlive the engine.
    NodeEngine(uint64_t now, void* userPtr, const EngineCallbacks& callbacks, RandomSource* random = nullptr);
    ~NodeEngine();
    NodeEngine(const NodeEngine&) = delete;
    NodeEngine& operator=(const NodeEngine&) = delete;

    // ---- operation set. These may throw (std::bad_alloc, or errors of
    // the components); engine/EngineApi.hpp offers the same set with every
    // exception mapped to a ResultCode. Malformed datagrams never throw:
    // the router drops them. ----
    ResultCode processWirePacket(uint64_t now, const InetAddress& local, const InetAddress& remote,
                                 const void* data, unsigned len);
    ResultCode processLocalFrame(uint64_t now, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                                 unsigned etherType, unsigned vlanId, const void* data, unsigned len);
    ResultCode runBackgroundTasks(uint64_t now, uint64_t* nextDeadline);
    ResultCode joinNetwork(uint64_t nwid);
    ResultCode leaveNetwork(uint64_t nwid);
    ResultCode subscribeMulticast(uint64_t nwid, uint64_t mac, uint32_t adi);
    ResultCode unsubscribeMulticast(uint64_t nwid, uint64_t mac, uint32_t adi);
    uint64_t nodeAddress() const;
    void queryStatus(StatusRecord* status) const;
    PeerList* queryPeers() const;
    NetworkRecord* queryNetwork(uint64_t nwid) const;
    NetworkList* queryNetworks() const;
    // A copy of the node-wide counters; any thread, no lock.
    void queryCounters(CounterRecord* counters) const;
    static void freeQueryResult(void* result);
    int addLocalAddress(const InetAddress& address);
    void clearLocalAddresses();
    void setLocalController(LocalController* controller);
    // For the in-process controller: asks member to fetch nwid's
    // configuration now (OP_CONFIG_REFRESH), or, when member is this node,
    // asks the controller in process. UNSUPPORTED_OPERATION when this node
    // does not control nwid or member is reserved. Not from within the
    // controller's answerConfigRequest. lastSeenAt (may be nil): where the
    // member's last request came from; with no direct path to the member a
    // HELLO goes there first, so a member that still sends to another
    // process with this identity (a controller taken over) learns of this one.
    ResultCode sendConfigRefresh(uint64_t now, uint64_t member, uint64_t nwid,
                                 const InetAddress& lastSeenAt = InetAddress());
    ResultCode beginPathTest(PathTest* test, void (*report)(NodeEngine*, PathTest*, const void*));
    void endPathTest(PathTest* test);
    void runDeferredWorker();
    // Makes every runDeferredWorker return, those running and those still
    // to start, so the host joins its workers before destroying the engine
    // instead of guessing how long a late one takes. For clean-up, once no
    // more input arrives; any thread.
    void stopDeferredWorkers();
    static void engineVersion(int* major, int* minor, int* revision, unsigned long* featureFlags);

    // ---- internal services for the engine's components ----
    uint64_t now() const { return now_.load(std::memory_order_relaxed); }
    uint64_t nextRandom64();
    EngineContext& context() { return ctx_; }
    const Identity& identity() const { return ctx_.identity; }
    bool isOnline() const { return online_.load(std::memory_order_relaxed); }
    // A root or relay has just answered: online at once instead of at the
    // next ping pass, which alone decides going offline. Any thread.
    void noteUpstreamAnswer();
    // When timed work queued since the last background pass falls due
    // (absolute ms; UINT64_MAX for none). A host that sleeps until its next
    // deadline reads this after handling input, so a retry asked for in 1 s
    // is not held back to the next ping pass.
    uint64_t queuedWorkDeadline() const;

    // Whole object through stateGet; empty when absent or unreadable.
    std::string stateGet(const char* name);
    bool statePut(const char* name, const void* data, unsigned long len, bool secure);
    bool stateDelete(const char* name) { return statePut(name, nullptr, 0, false); }
    bool sendWirePacket(const InetAddress& local, const InetAddress& remote, const void* data,
                        unsigned len, unsigned ttl);
    void deliverFrame(uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType,
                      unsigned vlanId, const void* data, unsigned len);
    int configurePort(uint64_t nwid, PortOperation op, const NetworkRecord* record);
    void reportEvent(EngineEvent event, const void* data = nullptr);

    RefPtr<Network> network(uint64_t nwid) const;
    std::vector<RefPtr<Network>> networksSnapshot() const;
    std::vector<InetAddress> localAddresses() const;
    void postPathTestReport(uint64_t testId, const void* report);

private:
    void setNow(uint64_t now) { now_.store(now, std::memory_order_relaxed); }

    EngineContext ctx_;
    void* userPtr_;
    EngineCallbacks callbacks_;

    // The engine's time; every entry point stores it, components read it.
    // Unsynchronised in the protocol's design: relaxed keeps it race-free.
    std::atomic<uint64_t> now_;

    mutable Mutex networksLock_;  // guards networks_
    std::vector<std::pair<uint64_t, RefPtr<Network>>> networks_;
    mutable Mutex pathTestsLock_;  // guards pathTests_
    std::vector<PathTest*> pathTests_;
    mutable Mutex localAddressesLock_;  // guards localAddresses_
    std::vector<InetAddress> localAddresses_;
    Mutex backgroundTasksLock_;  // held for a whole runBackgroundTasks

    // Random generator. The protocol tolerates equal values for concurrent
    // callers; the lock only keeps the refill of the buffer from racing with
    // readers (guards prng_, prngBuffer_, prngCounter_).
    mutable Mutex prngLock_;
    Salsa20 prng_;
    uint64_t prngBuffer_[16];
    uint32_t prngCounter_ = 0;

    // Guarded by backgroundTasksLock_; online_ is read by queryStatus from
    // any thread, and a stale answer there is harmless, so relaxed.
    uint64_t lastPingPass_ = 0;
    uint64_t lastHousekeeping_ = 0;
    std::atomic<bool> online_{false};

    void createComponents();
    void destroyComponents() noexcept;
    void pingPass(uint64_t now);
};

}  // namespace kv

#endif
