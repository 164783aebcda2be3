/*
 * Answers the host's questions from live engine state and runs path tests. Peer and network lists
 * are built as a header followed directly by its records in one zeroed block, so a single
 * freeQueryResult releases everything. A path test is sent first and then registered in pathTests_
 * by the caller's own pointer; incoming reports are matched to it by test id until endPathTest
 * removes it.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"

// Queries (each answered in one allocation that freeQueryResult releases)
// and path tests.

namespace kv {

// The records start at offset 16, right behind the header, which keeps their 8-byte fields
// aligned.
static_assert(sizeof(PeerList) == 16 && sizeof(NetworkList) == 16, "list headers are two 8-byte fields");

namespace {

// Returns null instead of throwing. Zeroing means that path slots a query leaves unfilled read as
// 0.
void* allocate(size_t bytes) {
    void* p = ::operator new(bytes, std::nothrow);
    if (p) std::memset(p, 0, bytes);
    return p;
}

void fillVersion(const Peer& peer, PeerRecord& r) {
    const int major = int(peer.versionMajor()), minor = int(peer.versionMinor()), rev = int(peer.versionRev());
    // Version 0.0.0 stands for not known and is reported as -1 in all three fields; 0.0.1 passes
    // through unchanged.
    if (major == 0 && minor == 0 && rev == 0) {
        r.versionMajor = r.versionMinor = r.versionRev = -1;
    } else {
        r.versionMajor = major;
        r.versionMinor = minor;
        r.versionRev = rev;
    }
}

}  // namespace

void NodeEngine::queryStatus(StatusRecord* status) const {
    status->address = nodeAddress();
    status->worldId = ctx_.peerDirectory->worldId();
    status->worldTimestamp = ctx_.peerDirectory->worldTimestamp();
    // These point into the engine's own strings: the caller must not free them, and they are valid
    // only while the engine exists.
    status->publicIdentity = ctx_.publicIdentityText.c_str();
    status->secretIdentity = ctx_.secretIdentityText.c_str();
    status->online = isOnline() ? 1 : 0;
}

PeerList* NodeEngine::queryPeers() const {
    // The block is sized from this snapshot, so peers that appear later cannot overrun it, and its
    // references keep the listed peers alive.
    auto peers = ctx_.peerDirectory->peersSnapshot();
    std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    void* block = allocate(sizeof(PeerList) + sizeof(PeerRecord) * peers.size());
    if (!block) return nullptr;
    PeerList* list = static_cast<PeerList*>(block);
    list->peers = reinterpret_cast<PeerRecord*>(list + 1);
    list->peerCount = peers.size();
    // One time for the whole list, so every path is judged active or not at the same moment.
    const uint64_t t = now();
    for (size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = *peers[i].second;
        PeerRecord& r = list->peers[i];
        r.address = peers[i].first;
        r.lastUnicastFrame = peer.lastUnicastFrame();
        r.lastMulticastFrame = peer.lastMulticastFrame();
        fillVersion(peer, r);
        r.latency = peer.latency();
        r.role = int32_t(ctx_.peerDirectory->isRootAddress(r.address) ? PeerRole::ROOT : PeerRole::LEAF);
        r.packetsIn = counterValue(peer.traffic.packetsIn);
        r.bytesIn = counterValue(peer.traffic.bytesIn);
        r.packetsOut = counterValue(peer.traffic.packetsOut);
        r.bytesOut = counterValue(peer.traffic.bytesOut);
        // Held to the end of this round, because best and the path pointers refer to the peer's
        // own storage.
        Mutex::Lock l(peer.pathLock());
        // The best path first: choosing it may re-sort, and the record
        // shows the paths in the order the peer keeps them.
        const Path* best = peer.bestPath(t);
        r.pathCount = std::min(peer.pathCount(), 4u);
        for (unsigned k = 0; k < r.pathCount; ++k) {
            const Path* p = peer.path(k);
            PathRecord& pr = r.paths[k];
            pr.address = p->address.asSockaddrStorage();
            pr.lastSend = p->lastSend;
            pr.lastReceive = p->lastReceive;
            pr.active = p->active(t) ? 1 : 0;
            // Without a best path, best is null and matches no p, so no path is marked.
            pr.preferred = p == best ? 1 : 0;
        }
    }
    return list;
}

// The counters are read one by one, so together they need not show a single moment.
void NodeEngine::queryCounters(CounterRecord* r) const {
    const EngineCounters& c = ctx_.counters;
    for (int i = 0; i < ENGINE_DROP_REASON_COUNT; ++i) r->drops[i] = counterValue(c.drops[i]);
    r->relayedPackets = counterValue(c.relayedPackets);
    r->helloValidationsSpent = counterValue(c.helloValidationsSpent);
    r->helloValidationsRefused = counterValue(c.helloValidationsRefused);
}

// Null means either that the network is not joined or that memory ran out.
NetworkRecord* NodeEngine::queryNetwork(uint64_t nwid) const {
    const RefPtr<Network> n = network(nwid);
    if (!n) return nullptr;
    NetworkRecord* r = static_cast<NetworkRecord*>(allocate(sizeof(NetworkRecord)));
    if (r) n->fillRecord(r);
    return r;
}

NetworkList* NodeEngine::queryNetworks() const {
    // Held throughout, so the count that sizes the block still fits the loop. fillRecord runs
    // under it and must not look networks up through the engine. With no networks the result is a
    // list of 0, not null.
    Mutex::Lock l(networksLock_);
    void* block = allocate(sizeof(NetworkList) + sizeof(NetworkRecord) * networks_.size());
    if (!block) return nullptr;
    NetworkList* list = static_cast<NetworkList*>(block);
    list->networks = reinterpret_cast<NetworkRecord*>(list + 1);
    list->networkCount = networks_.size();
    for (size_t i = 0; i < networks_.size(); ++i) networks_[i].second->fillRecord(&list->networks[i]);
    return list;
}

// Only for blocks made by allocate; null is accepted.
void NodeEngine::freeQueryResult(void* result) { ::operator delete(result, std::nothrow); }

// Too many hops fail before anything is sent. With no hops nothing is sent, but the test is still
// registered and can receive reports.
ResultCode NodeEngine::beginPathTest(PathTest* test, void (*report)(NodeEngine*, PathTest*, const void*)) {
    try {
        if (test->hopCount > PATH_TEST_MAX_HOPS) return ResultCode::FATAL_INTERNAL;
        if (test->hopCount) {
            const Address self = ctx_.identity.address();
            // A template that is never sent itself: its payload is copied into one packet for each
            // first-hop address, each with its own random packet ID.
            Packet p(nextRandom64(), Address(), self, OP_PATH_TEST);
            self.appendTo(p);
            // Gives 3 when each hop should report, otherwise 2.
            p.append(uint16_t(2 | (test->reportAtEachHop ? 1 : 0)));
            p.append(test->timestamp);
            p.append(test->testId);
            if (test->credentialNwid) {
                // 9 is the length of what follows: 1 type byte and the 8-byte network id.
                p.append(uint16_t(9));
                p.append(uint8_t(1));
                p.append(test->credentialNwid);
            } else {
                p.append(uint16_t(0));
            }
            p.append(uint16_t(0));
            // Signs everything appended so far; the hops follow it and are not covered. Moving an
            // append across this line changes what is signed.
            const Identity::Signature sig =
                ctx_.identity.sign(p.data() + PACKET_IDX_PAYLOAD, p.size() - PACKET_IDX_PAYLOAD);
            p.append(uint16_t(sig.size()));
            p.append(sig);
            p.append(uint16_t(0));
            // Starts at 1 because hop 0 is reached by addressing the packets to it, not by listing
            // it in them.
            for (unsigned h = 1; h < test->hopCount; ++h) {
                const PathTest::Hop& hop = test->hops[h];
                // The breadth travels in one byte, so 255 is the most it can hold: 256 would be
                // written as 0. Hop 0's breadth is never written, so it may use all 256.
                const unsigned breadth = std::min(hop.breadth, PATH_TEST_MAX_BREADTH - 1);
                p.append(uint8_t(0));
                p.append(uint8_t(breadth));
                for (unsigned i = 0; i < breadth; ++i) Address(hop.addresses[i]).appendTo(p);
            }
            const PathTest::Hop& first = test->hops[0];
            const unsigned breadth = std::min(first.breadth, PATH_TEST_MAX_BREADTH);
            for (unsigned i = 0; i < breadth; ++i) {
                Packet out(nextRandom64(), Address(first.addresses[i]), self, OP_PATH_TEST);
                out.append(p.data() + PACKET_IDX_PAYLOAD, p.size() - PACKET_IDX_PAYLOAD);
                ctx_.router->sendPacket(out, true, 0);
            }
        }
        // Set before the test enters the list, so a report that finds the test also finds its
        // callback.
        test->reportCallback = report;
        Mutex::Lock l(pathTestsLock_);
        // Beginning the same test again sends it again and replaces the callback but keeps a
        // single entry.
        if (std::find(pathTests_.begin(), pathTests_.end(), test) == pathTests_.end()) pathTests_.push_back(test);
        return ResultCode::OK;
    } catch (const std::bad_alloc&) {
        // Passed on so that running out of memory stays distinct from FATAL_INTERNAL.
        throw;
    } catch (...) {
        return ResultCode::FATAL_INTERNAL;
    }
}

void NodeEngine::endPathTest(PathTest* test) {
    Mutex::Lock l(pathTestsLock_);
    pathTests_.erase(std::remove(pathTests_.begin(), pathTests_.end(), test), pathTests_.end());
}

void NodeEngine::postPathTestReport(uint64_t testId, const void* report) {
    // Matches are collected under the lock and called after it is released, so a callback may
    // itself begin or end a path test. Tests that share an id each get the report.
    std::vector<PathTest*> matching;
    {
        Mutex::Lock l(pathTestsLock_);
        for (PathTest* t : pathTests_)
            if (t->testId == testId) matching.push_back(t);
    }
    for (PathTest* t : matching)
        if (t->reportCallback) t->reportCallback(this, t, report);
}

}  // namespace kv
