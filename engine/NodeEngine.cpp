#include "engine/NodeEngine.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/Utils.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/RecursionGuard.hpp"
#include "vnet/Network.hpp"

namespace kv {

namespace {

// The engine always reads objects in pieces of this size.
constexpr unsigned long STATE_READ_CHUNK = 1024;

}  // namespace

NodeEngine::NodeEngine(uint64_t now, void* userPtr, const EngineCallbacks& callbacks)
    : userPtr_(userPtr), callbacks_(callbacks), now_(now) {
    ctx_.engine = this;

    uint8_t seed[32];
    Utils::getSecureRandom(seed, sizeof(seed));
    prng_.init(seed, 256, seed);
    Utils::wipe(seed, sizeof(seed));
    std::memset(prngBuffer_, 0, sizeof(prngBuffer_));
    prng_.crypt12(prngBuffer_, prngBuffer_, sizeof(prngBuffer_));

    const std::string stored = stateGet("identity.secret");
    bool loaded = false;
    if (!stored.empty()) loaded = ctx_.identity.fromString(stored) && ctx_.identity.hasPrivateKey();
    if (!loaded) {
        ctx_.identity.generate();
        const std::string text = ctx_.identity.toString(true);
        if (!statePut("identity.secret", text.data(), text.size(), true))
            throw std::runtime_error("unable to write identity.secret");
    }
    ctx_.publicIdentityText = ctx_.identity.toString(false);
    ctx_.secretIdentityText = ctx_.identity.toString(true);

    if (stateGet("identity.public") != ctx_.publicIdentityText) {
        if (!statePut("identity.public", ctx_.publicIdentityText.data(), ctx_.publicIdentityText.size(), false))
            throw std::runtime_error("unable to write identity.public");
    }

    createComponents();
    reportEvent(EngineEvent::UP);
}

NodeEngine::~NodeEngine() {
    std::vector<std::pair<uint64_t, RefPtr<Network>>> old;
    {
        Mutex::Lock l(networksLock_);
        old.swap(networks_);
    }
    old.clear();
    ctx_.deferredWorkers.store(0, std::memory_order_relaxed);
    destroyComponents();
}

void NodeEngine::createComponents() {
    try {
        ctx_.router = new PacketRouter(ctx_);
        ctx_.recursionGuard = new RecursionGuard();
    } catch (...) {
        destroyComponents();
        throw;
    }
}

void NodeEngine::destroyComponents() noexcept {
    delete ctx_.recursionGuard;
    ctx_.recursionGuard = nullptr;
    delete ctx_.router;
    ctx_.router = nullptr;
}

uint64_t NodeEngine::nextRandom64() {
    Mutex::Lock l(prngLock_);
    const uint32_t n = ++prngCounter_;
    if ((n % 16) == 0) prng_.crypt12(prngBuffer_, prngBuffer_, sizeof(prngBuffer_));
    return prngBuffer_[n % 16];
}

std::string NodeEngine::stateGet(const char* name) {
    std::string out;
    char buf[STATE_READ_CHUNK];
    unsigned long total = 0;
    for (;;) {
        const long n = callbacks_.stateGet(this, userPtr_, name, buf, sizeof(buf), out.size(), &total);
        if (n <= 0) return std::string();
        out.append(buf, size_t(n) > sizeof(buf) ? sizeof(buf) : size_t(n));
        if (out.size() >= total) return out;
    }
}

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

ResultCode NodeEngine::processWirePacket(uint64_t now, const InetAddress& local, const InetAddress& remote,
                                         const void* data, unsigned len) {
    setNow(now);
    ctx_.router->handleDatagram(local, remote, data, len);
    return ResultCode::OK;
}

ResultCode NodeEngine::processLocalFrame(uint64_t now, uint64_t, uint64_t, uint64_t, unsigned, unsigned,
                                         const void*, unsigned) {
    setNow(now);
    return ResultCode::NETWORK_NOT_FOUND;
}

ResultCode NodeEngine::runBackgroundTasks(uint64_t now, uint64_t* nextDeadline) {
    setNow(now);
    if (nextDeadline) *nextDeadline = now + 500;
    return ResultCode::OK;
}

ResultCode NodeEngine::joinNetwork(uint64_t) { return ResultCode::OK; }
ResultCode NodeEngine::leaveNetwork(uint64_t) { return ResultCode::OK; }
ResultCode NodeEngine::subscribeMulticast(uint64_t, uint64_t, uint32_t) { return ResultCode::NETWORK_NOT_FOUND; }
ResultCode NodeEngine::unsubscribeMulticast(uint64_t, uint64_t, uint32_t) { return ResultCode::NETWORK_NOT_FOUND; }

uint64_t NodeEngine::nodeAddress() const { return ctx_.identity.address().toInt(); }

void NodeEngine::queryStatus(StatusRecord* status) const {
    status->address = nodeAddress();
    status->worldId = 0;
    status->worldTimestamp = 0;
    status->publicIdentity = ctx_.publicIdentityText.c_str();
    status->secretIdentity = ctx_.secretIdentityText.c_str();
    status->online = isOnline() ? 1 : 0;
}

PeerList* NodeEngine::queryPeers() const { return nullptr; }
NetworkRecord* NodeEngine::queryNetwork(uint64_t) const { return nullptr; }
NetworkList* NodeEngine::queryNetworks() const { return nullptr; }
void NodeEngine::freeQueryResult(void* result) { ::operator delete(result, std::nothrow); }

int NodeEngine::addLocalAddress(const InetAddress&) { return 0; }
void NodeEngine::clearLocalAddresses() {
    Mutex::Lock l(localAddressesLock_);
    localAddresses_.clear();
}
void NodeEngine::setLocalController(LocalController* controller) {
    ctx_.localController.store(controller, std::memory_order_relaxed);
}
ResultCode NodeEngine::beginPathTest(PathTest*, void (*)(NodeEngine*, PathTest*, const void*)) {
    return ResultCode::FATAL_INTERNAL;
}
void NodeEngine::endPathTest(PathTest*) {}
void NodeEngine::runDeferredWorker() {}

void NodeEngine::engineVersion(int* major, int* minor, int* revision, unsigned long* featureFlags) {
    if (major) *major = 1;
    if (minor) *minor = 1;
    if (revision) *revision = 0;
    if (featureFlags) *featureFlags = 1;
}

RefPtr<Network> NodeEngine::network(uint64_t nwid) const {
    Mutex::Lock l(networksLock_);
    for (const auto& n : networks_)
        if (n.first == nwid) return n.second;
    return RefPtr<Network>();
}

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

void NodeEngine::postPathTestReport(uint64_t, const void*) {}

}  // namespace kv
