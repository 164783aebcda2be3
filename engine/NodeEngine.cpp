/*
 * Sets up the node's identity and components, then carries traffic and network operations between
 * the host's callbacks and those components. Input enters through processWirePacket and
 * processLocalFrame, which store the host's time before the router sees the data; output leaves
 * through thin wrappers that add the engine and the host's pointer to a callback. The network
 * list, the local addresses and the random generator each have their own mutex, and lookups hand
 * out copies or counted references that outlive the lock. Shutdown drops the networks first, then
 * the components they were built on.
 */
#include "engine/NodeEngine.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/Utils.hpp"
#include "engine/HelloGate.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/RecursionGuard.hpp"
#include "engine/SurfaceTracker.hpp"
#include "vnet/Network.hpp"
#include "engine/DeferredQueue.hpp"

// Construction and destruction, the internal services and the network
// operations. Background tasks are in NodeEngineTasks.cpp, queries and path
// tests in NodeEngineQueries.cpp.

namespace kv {

namespace {

// The engine always reads objects in pieces of this size.
constexpr unsigned long STATE_READ_CHUNK = 1024;

// Clears a component pointer, then destroys the component.
template <typename T>
void detachAndDelete(T*& component) noexcept {
    // Deleting null does nothing, so a half-built set of components can be torn down with the same
    // calls.
    T* c = component;
    component = nullptr;
    delete c;
}

}  // namespace

// The order matters: stateGet needs the callbacks, and createComponents draws from the generator.
// Both identity writes that can throw come before any component exists, so nothing has to be torn
// down then.
NodeEngine::NodeEngine(uint64_t now, void* userPtr, const EngineCallbacks& callbacks, RandomSource* random)
    : userPtr_(userPtr), callbacks_(callbacks), now_(now) {
    ctx_.engine = this;
    ctx_.random = random ? random : &RandomSource::kernel();

    // The 32 bytes are the 256-bit key, and the same buffer supplies the IV. Encrypting a zeroed
    // buffer leaves plain keystream, so all 16 words are random before the first draw.
    uint8_t seed[32];
    ctx_.random->fill(seed, sizeof(seed));
    prng_.init(seed, 256, seed);
    Utils::wipe(seed, sizeof(seed));
    std::memset(prngBuffer_, 0, sizeof(prngBuffer_));
    prng_.crypt12(prngBuffer_, prngBuffer_, sizeof(prngBuffer_));

    const std::string stored = stateGet("identity.secret");
    bool loaded = false;
    // A stored text that does not parse, or has no private key, counts as absent: a new identity
    // is generated and written over it.
    if (!stored.empty()) loaded = ctx_.identity.fromString(stored) && ctx_.identity.hasPrivateKey();
    if (!loaded) {
        ctx_.identity.generate(*ctx_.random);
        std::string text = ctx_.identity.toString(true);
        // The result is checked only after the wipe, so the private key's text is cleared on
        // failure too.
        const bool written = statePut("identity.secret", text.data(), text.size(), true);
        Utils::wipe(&text[0], text.size());
        if (!written) throw std::runtime_error("unable to write identity.secret");
    }
    // queryStatus hands out pointers into these two strings, so they must stay unchanged while the
    // engine lives.
    ctx_.publicIdentityText = ctx_.identity.toString(false);
    ctx_.secretIdentityText = ctx_.identity.toString(true);

    // An absent object reads as empty and so differs; a restart with the same identity writes
    // nothing.
    if (stateGet("identity.public") != ctx_.publicIdentityText) {
        if (!statePut("identity.public", ctx_.publicIdentityText.data(), ctx_.publicIdentityText.size(), false))
            throw std::runtime_error("unable to write identity.public");
    }

    createComponents();
    // Reported last, so a host that calls back in from the event finds every component in place.
    reportEvent(EngineEvent::UP);
}

// Networks are built on ctx_, so their references go while the components still exist. The swap
// lets their destructors run with networksLock_ free.
NodeEngine::~NodeEngine() {
    std::vector<std::pair<uint64_t, RefPtr<Network>>> old;
    {
        Mutex::Lock l(networksLock_);
        old.swap(networks_);
    }
    old.clear();
    ctx_.deferredWorkers.store(0, std::memory_order_relaxed);
    destroyComponents();
    if (!ctx_.secretIdentityText.empty()) Utils::wipe(&ctx_.secretIdentityText[0], ctx_.secretIdentityText.size());
}

// A constructor that throws never reaches ~NodeEngine, so whatever was created before the failure
// is destroyed here. This relies on the context's pointers starting as null.
void NodeEngine::createComponents() {
    try {
        ctx_.router = new PacketRouter(ctx_);
        ctx_.multicastHub = new MulticastHub(ctx_);
        ctx_.recursionGuard = new RecursionGuard();
        ctx_.peerDirectory = new PeerDirectory(ctx_);
        ctx_.surfaceTracker = new SurfaceTracker(ctx_);
        ctx_.helloGate = new HelloGate(nextRandom64());
        ctx_.deferredQueue = new DeferredQueue(ctx_);
    } catch (...) {
        destroyComponents();
        throw;
    }
}

void NodeEngine::destroyComponents() noexcept {
    // Reverse order of creation; each pointer is cleared first so a
    // component torn down later never reaches a destroyed one. The queue
    // goes first: its destruction waits for HELLOs being decoded.
    detachAndDelete(ctx_.deferredQueue);
    detachAndDelete(ctx_.helloGate);
    detachAndDelete(ctx_.surfaceTracker);
    // This pointer stays set during the delete, so code called from the directory's destructor can
    // still find the directory through the context.
    PeerDirectory* pd = ctx_.peerDirectory;
    delete pd;  // writes "peers.save" and may still use the other components
    ctx_.peerDirectory = nullptr;
    detachAndDelete(ctx_.recursionGuard);
    detachAndDelete(ctx_.multicastHub);
    detachAndDelete(ctx_.router);
}

// Draw 1 returns word 1, and draw 16 refills the buffer and returns word 0, so no word is handed
// out twice. The counter may wrap: 2^32 is a multiple of 16, so the refill still falls on word 0.
uint64_t NodeEngine::nextRandom64() {
    Mutex::Lock l(prngLock_);
    const uint32_t n = ++prngCounter_;
    if ((n % 16) == 0) prng_.crypt12(prngBuffer_, prngBuffer_, sizeof(prngBuffer_));
    return prngBuffer_[n % 16];
}

// Reads on at offset out.size() until the total set by the host is reached: 2500 bytes come as
// 1024, 1024 and 452. A failed or empty piece discards the earlier ones, so callers never get a
// partial object, and a zero-length one looks absent.
std::string NodeEngine::stateGet(const char* name) {
    std::string out;
    char buf[STATE_READ_CHUNK];
    unsigned long total = 0;
    for (;;) {
        const long n = callbacks_.stateGet(this, userPtr_, name, buf, sizeof(buf), out.size(), &total);
        if (n <= 0) return std::string();
        // A host that claims more than the buffer holds is not believed.
        out.append(buf, std::min<size_t>(size_t(n), sizeof(buf)));
        if (out.size() >= total) return out;
    }
}

// The host's 0 means success. stateDelete comes through here as well, with null data and length 0.
bool NodeEngine::statePut(const char* name, const void* data, unsigned long len, bool secure) {
    return callbacks_.statePut(this, userPtr_, name, data, len, secure ? 1 : 0) == 0;
}

bool NodeEngine::sendWirePacket(const InetAddress& local, const InetAddress& remote, const void* data,
                                unsigned len, unsigned ttl) {
    return callbacks_.sendWirePacket(this, userPtr_, &local.asSockaddrStorage(), &remote.asSockaddrStorage(),
                                     data, len, ttl) == 0;
}

void NodeEngine::deliverFrame(uint64_t nwid, uint64_t sourceMac, uint64_t destMac, unsigned etherType,
                              unsigned vlanId, const void* data, unsigned len) {
    callbacks_.deliverFrame(this, userPtr_, nwid, sourceMac, destMac, etherType, vlanId, data, len);
}

int NodeEngine::configurePort(uint64_t nwid, PortOperation op, const NetworkRecord* record) {
    return callbacks_.configurePort(this, userPtr_, nwid, op, record);
}

void NodeEngine::reportEvent(EngineEvent event, const void* data) {
    callbacks_.reportEvent(this, userPtr_, event, data);
}

// The time is stored first because components read it through now() while handling the packet. OK
// is returned for a dropped datagram too.
ResultCode NodeEngine::processWirePacket(uint64_t now, const InetAddress& local, const InetAddress& remote,
                                         const void* data, unsigned len) {
    setNow(now);
    ctx_.router->handleDatagram(local, remote, data, len);
    return ResultCode::OK;
}

ResultCode NodeEngine::processLocalFrame(uint64_t now, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                                         unsigned etherType, unsigned vlanId, const void* data, unsigned len) {
    setNow(now);
    // The counted reference keeps the network alive through routing even if another thread leaves
    // it meanwhile.
    const RefPtr<Network> n = network(nwid);
    if (!n) return ResultCode::NETWORK_NOT_FOUND;
    ctx_.router->handleLocalFrame(n, MacAddress(sourceMac), MacAddress(destMac), etherType, vlanId, data, len);
    return ResultCode::OK;
}

ResultCode NodeEngine::joinNetwork(uint64_t nwid) {
    RefPtr<Network> joined;
    {
        // Search and insertion share one lock, so two threads joining the same id cannot add it
        // twice. The Network constructor also runs under it and must not look networks up through
        // the engine.
        Mutex::Lock l(networksLock_);
        for (const auto& n : networks_)
            if (n.first == nwid) return ResultCode::OK;
        joined = RefPtr<Network>(new Network(ctx_, nwid));
        networks_.emplace_back(nwid, joined);
        std::sort(networks_.begin(), networks_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Asked at once rather than at the next ping pass, up to 9.5 s away;
    // sent with the mutex let go, since the router looks at the networks.
    joined->fetchConfiguration();
    return ResultCode::OK;
}

ResultCode NodeEngine::leaveNetwork(uint64_t nwid) {
    std::vector<std::pair<uint64_t, RefPtr<Network>>> old;
    {
        Mutex::Lock l(networksLock_);
        std::vector<std::pair<uint64_t, RefPtr<Network>>> kept;
        // The only allocation for the new list comes before any destroy(), so running out of
        // memory here leaves the networks as they were.
        kept.reserve(networks_.size());
        for (auto& n : networks_) {
            if (n.first == nwid)
                n.second->destroy();
            else
                kept.push_back(n);
        }
        // Both swaps happen under the lock, so no other thread sees the list empty in between.
        old.swap(networks_);
        networks_.swap(kept);
    }
    // The old references are released here, with the mutex let go.
    return ResultCode::OK;
}

ResultCode NodeEngine::subscribeMulticast(uint64_t nwid, uint64_t mac, uint32_t adi) {
    const RefPtr<Network> n = network(nwid);
    if (!n) return ResultCode::NETWORK_NOT_FOUND;
    n->subscribe(MulticastGroup(MacAddress(mac), adi));
    return ResultCode::OK;
}

ResultCode NodeEngine::unsubscribeMulticast(uint64_t nwid, uint64_t mac, uint32_t adi) {
    const RefPtr<Network> n = network(nwid);
    if (!n) return ResultCode::NETWORK_NOT_FOUND;
    n->unsubscribe(MulticastGroup(MacAddress(mac), adi));
    return ResultCode::OK;
}

uint64_t NodeEngine::nodeAddress() const { return ctx_.identity.address().toInt(); }

// Returns 1 when the address is acceptable, even if already listed, and 0 for a non-IP address or
// any scope outside these four.
int NodeEngine::addLocalAddress(const InetAddress& address) {
    if (!address.isV4() && !address.isV6()) return 0;
    switch (address.addressScope()) {
        case IP_SCOPE_QUASI_PRIVATE:
        case IP_SCOPE_GLOBAL:
        case IP_SCOPE_SHARED:
        case IP_SCOPE_PRIVATE:
            break;
        default:
            return 0;
    }
    Mutex::Lock l(localAddressesLock_);
    // lower_bound needs the list sorted, and inserting at the place it finds keeps it so.
    const auto at = std::lower_bound(localAddresses_.begin(), localAddresses_.end(), address);
    if (at == localAddresses_.end() || *at != address) localAddresses_.insert(at, address);
    return 1;
}

void NodeEngine::clearLocalAddresses() {
    Mutex::Lock l(localAddressesLock_);
    localAddresses_.clear();
}

void NodeEngine::setLocalController(LocalController* controller) {
    ctx_.localController.store(controller, std::memory_order_relaxed);
}

void NodeEngine::runDeferredWorker() {
    if (!ctx_.deferredQueue) return;
    // The loop uses only this local handle, which is what lets it finish without touching the
    // engine.
    DeferredQueue::Worker worker = ctx_.deferredQueue->worker();
    ctx_.deferredWorkers.fetch_add(1, std::memory_order_relaxed);
    // Returns only when the queue shuts down, that is while this engine is
    // being destroyed: nothing of *this may be touched after the loop (the
    // destructor has already set the worker count to 0).
    while (worker.processOne() != -1) {
    }
}

void NodeEngine::stopDeferredWorkers() {
    // HELLOs are decoded on the receiving thread from now on.
    ctx_.deferredWorkers.store(0, std::memory_order_relaxed);
    // Shuts the queue down but does not delete it, so a worker that starts late still finds it and
    // returns.
    if (ctx_.deferredQueue) ctx_.deferredQueue->shutdown();
}

void NodeEngine::engineVersion(int* major, int* minor, int* revision, unsigned long* featureFlags) {
    if (major) *major = 1;
    if (minor) *minor = 1;
    if (revision) *revision = 0;
    if (featureFlags) *featureFlags = 1;
}

// An empty reference means the network is not joined.
RefPtr<Network> NodeEngine::network(uint64_t nwid) const {
    Mutex::Lock l(networksLock_);
    for (const auto& n : networks_)
        if (n.first == nwid) return n.second;
    return RefPtr<Network>();
}

// Lets callers work through the networks without holding networksLock_, which those calls may need
// themselves.
std::vector<RefPtr<Network>> NodeEngine::networksSnapshot() const {
    std::vector<RefPtr<Network>> out;
    Mutex::Lock l(networksLock_);
    out.reserve(networks_.size());
    for (const auto& n : networks_) out.push_back(n.second);
    return out;
}

std::vector<InetAddress> NodeEngine::localAddresses() const {
    Mutex::Lock l(localAddressesLock_);
    return localAddresses_;
}

}  // namespace kv
