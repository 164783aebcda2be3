/*
 * Runs one engine inside the simulator. start() builds the engine over store_ and queues a first
 * background pass; each pass then queues the next, and an arriving datagram may bring it forward.
 * The engine calls back through the static cb functions, which find the node by the user pointer
 * and either serve the store, pass datagrams to the fabric or record what happened with the
 * simulated time. The store, the records and the random generator belong to the node, so they
 * survive stop() and start().
 */
#include "sim/harness/SimNode.hpp"

#include <algorithm>
#include <cstring>

namespace kv {
namespace sim {

namespace {

// Engine answers below this are raised to it, as the service's loop does.
constexpr uint64_t SIM_MIN_TASK_SPACING_MS = 500;
// A failed background pass is retried after this long.
constexpr uint64_t SIM_TASK_RETRY_MS = 500;

// Runs fn on an engine result and frees the result when the scope ends, even if fn throws, for
// example when copying the list runs out of memory.
template <typename Fn>
auto withList(PeerList* list, Fn&& fn) -> decltype(fn(list)) {
    struct Free {
        PeerList* l;
        ~Free() { NodeEngine::freeQueryResult(l); }
    } f{list};
    return fn(list);
}

}  // namespace

SimNode::SimNode(std::string name, EventQueue& queue, Fabric& fabric, uint64_t randomSeed)
    : name_(std::move(name)), queue_(queue), fabric_(fabric), rng_(randomSeed) {}

SimNode::~SimNode() {
    // The engine goes first, while the fabric link and the store its callbacks use are still
    // there.
    stop();
    fabric_.detach(*this);
}

void SimNode::setIdentity(const Identity& id) {
    identity_ = id;
    store_["identity.secret"] = id.toString(true);
}

// Stores the text exactly as given, where setIdentity() writes the identity's own text form. The
// parsed copy makes address() right before the engine has started.
void SimNode::setIdentityText(const std::string& secretText) {
    store_["identity.secret"] = secretText;
    identity_ = Identity(secretText);
}

void SimNode::start() {
    if (engine_) return;
    const EngineCallbacks cb = {&cbStateGet, &cbStatePut, &cbSendWirePacket, &cbDeliverFrame, &cbConfigurePort,
                                &cbReportEvent};
    ++generation_;
    // Callbacks made during construction work although engine_ is not set yet, because they use
    // only the user pointer. If the constructor throws, engine_ stays empty and the node counts as
    // stopped.
    engine_.reset(new NodeEngine(queue_.now(), this, cb, &rng_));
    // From here address() reports the identity the engine really runs with, whatever was set
    // before.
    identity_ = engine_->identity();
    // An empty localAddresses_ means the node's own fabric interfaces; a filled one replaces them
    // and is not merged with them.
    const std::vector<InetAddress> addrs = localAddresses_.empty() ? fabric_.interfacesOf(*this) : localAddresses_;
    for (const InetAddress& a : addrs) engine_->addLocalAddress(a);
    scheduleTasks(queue_.now());
}

void SimNode::stop() {
    // Turns a pass still waiting in the queue into a no-op, since events are not taken out of the
    // queue.
    ++generation_;
    engine_.reset();
}

// A new schedule replaces the pending one, so a pass brought forward does
// not leave a second chain of passes behind.
void SimNode::scheduleTasks(uint64_t at) {
    const uint64_t gen = ++generation_;
    nextTaskAt_ = at;
    queue_.at(at, [this, gen] { runTasks(gen); });
}

// As the service's loop does after handling input: work the engine queued
// for sooner than the next pass brings the pass forward.
void SimNode::bringTasksForward() {
    if (!engine_) return;
    const uint64_t due = engine_->queuedWorkDeadline();
    // Work that is already overdue is queued for the current time, never for the past.
    if (due < nextTaskAt_) scheduleTasks(std::max(due, queue_.now()));
}

void SimNode::runTasks(uint64_t generation) {
    // A replaced pass ends here without queueing another, so one chain of passes remains.
    if (generation != generation_ || !engine_) return;
    ++passes_;
    const uint64_t now = queue_.now();
    uint64_t next = 0;
    const ResultCode rc = engine_->runBackgroundTasks(now, &next);
    // Keeps passes at least 500 ms apart. At now = 1000 an answer of 1020 becomes 1500, while 2000
    // stands. A failed pass ignores the answer and retries at 1500.
    if (rc != ResultCode::OK || next < now + SIM_MIN_TASK_SPACING_MS) {
        next = now + (rc == ResultCode::OK ? SIM_MIN_TASK_SPACING_MS : SIM_TASK_RETRY_MS);
    }
    scheduleTasks(next);
}

void SimNode::receiveDatagram(const InetAddress& local, const InetAddress& remote, const uint8_t* data,
                              unsigned len) {
    // A stopped node drops the datagram and does not count it in wireReceived_.
    if (!engine_) return;
    ++wireReceived_;
    engine_->processWirePacket(queue_.now(), local, remote, data, len);
    bringTasksForward();
}

size_t SimNode::countEvents(EngineEvent e) const {
    return size_t(std::count_if(events_.begin(), events_.end(), [e](const RecordedEvent& r) { return r.event == e; }));
}

bool SimNode::online() const {
    if (!engine_) return false;
    StatusRecord s;
    engine_->queryStatus(&s);
    return s.online != 0;
}

StatusRecord SimNode::status() const {
    StatusRecord s;
    std::memset(&s, 0, sizeof(s));
    // Without an engine the caller gets an all-zero record, which reads as offline.
    if (engine_) engine_->queryStatus(&s);
    return s;
}

std::vector<PeerRecord> SimNode::peers() const {
    std::vector<PeerRecord> out;
    if (!engine_) return out;
    PeerList* l = engine_->queryPeers();
    if (!l) return out;
    withList(l, [&](PeerList* list) {
        out.assign(list->peers, list->peers + list->peerCount);
        return 0;
    });
    return out;
}

PeerRecord SimNode::peer(uint64_t address) const {
    for (const PeerRecord& p : peers())
        if (p.address == address) return p;
    PeerRecord none;
    std::memset(&none, 0, sizeof(none));
    return none;
}

// Address 0 needs its own test, because peer() marks a missing peer with address 0 and would seem
// to match.
bool SimNode::hasPeer(uint64_t address) const { return peer(address).address == address && address != 0; }

bool SimNode::hasActivePathTo(uint64_t address) const {
    const PeerRecord p = peer(address);
    // Looks at no more than the first four paths, even if pathCount is larger.
    for (unsigned i = 0; i < p.pathCount && i < 4; ++i)
        if (p.paths[i].active) return true;
    return false;
}

long SimNode::cbStateGet(NodeEngine*, void* user, const char* name, void* buf, unsigned long bufSize,
                         unsigned long offset, unsigned long* totalSize) {
    SimNode& n = *static_cast<SimNode*>(user);
    auto it = n.store_.find(name);
    // A missing object and an empty one look the same to the engine: 0 bytes, with totalSize left
    // untouched.
    if (it == n.store_.end() || it->second.empty()) return 0;
    const std::string& v = it->second;
    if (totalSize) *totalSize = v.size();
    if (offset >= v.size()) return 0;
    // Lets the engine read a value in parts. For a 100-byte value and a 64-byte buffer, offset 0
    // returns 64, offset 64 returns 36 and offset 100 returns 0, with totalSize at 100 each time.
    const unsigned long len = std::min<unsigned long>(bufSize, v.size() - offset);
    std::memcpy(buf, v.data() + offset, len);
    return long(len);
}

int SimNode::cbStatePut(NodeEngine*, void* user, const char* name, const void* data, unsigned long len, int) {
    SimNode& n = *static_cast<SimNode*>(user);
    // Tested before anything changes, so a failing put leaves the old value in place; deletes of
    // that name fail too.
    if (std::find(n.failingPuts_.begin(), n.failingPuts_.end(), name) != n.failingPuts_.end()) return -1;
    // Null data deletes the object, while non-null data of length 0 stores an empty one.
    if (!data)
        n.store_.erase(name);
    else
        n.store_[name].assign(static_cast<const char*>(data), len);
    return 0;
}

int SimNode::cbSendWirePacket(NodeEngine*, void* user, const struct sockaddr_storage* local,
                              const struct sockaddr_storage* remote, const void* data, unsigned int len,
                              unsigned int ttl) {
    SimNode& n = *static_cast<SimNode*>(user);
    // Counts attempts, including those the fabric refuses and the engine sees as -1.
    ++n.wireSent_;
    const InetAddress l = local ? InetAddress(*local) : InetAddress();
    const InetAddress r = remote ? InetAddress(*remote) : InetAddress();
    return n.fabric_.send(n, l, r, data, len, ttl) ? 0 : -1;
}

void SimNode::cbDeliverFrame(NodeEngine*, void* user, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                             unsigned int etherType, unsigned int vlanId, const void* data, unsigned int len) {
    SimNode& n = *static_cast<SimNode*>(user);
    DeliveredFrame f;
    f.at = n.queue_.now();
    f.nwid = nwid;
    f.sourceMac = sourceMac;
    f.destMac = destMac;
    f.etherType = etherType;
    f.vlanId = vlanId;
    f.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    n.frames_.push_back(std::move(f));
}

int SimNode::cbConfigurePort(NodeEngine*, void* user, uint64_t nwid, PortOperation op, const NetworkRecord*) {
    SimNode& n = *static_cast<SimNode*>(user);
    n.portCalls_.push_back(PortCall{n.queue_.now(), nwid, op});
    return 0;
}

void SimNode::cbReportEvent(NodeEngine*, void* user, EngineEvent event, const void*) {
    SimNode& n = *static_cast<SimNode*>(user);
    n.events_.push_back(RecordedEvent{n.queue_.now(), event});
}

}  // namespace sim
}  // namespace kv
