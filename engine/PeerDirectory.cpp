/*
 * Keeps the table of known peers and the current World with its root lists, and carries both
 * across restarts through the engine's state store. The constructor reloads saved peers, expires
 * stale ones and then installs a World, in that order, because installWorld reuses table entries
 * for the roots. After that getPeer and insertPeer add to the table, expirePeers thins it, and
 * acceptWorldUpdate swaps the World and rebuilds the root lists.
 */
#include "engine/PeerDirectory.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/Utils.hpp"
#include "engine/DefaultWorld.hpp"
#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {

namespace {

constexpr const char* PEERS_SAVE_NAME = "peers.save";
constexpr const char* WORLD_NAME = "world";
constexpr uint32_t ROOT_SCORE_SILENT = 0xffffffffU;
constexpr uint64_t ROOT_SCORE_AGE_STEP = 61000;
constexpr uint32_t ROOT_UNKNOWN_LATENCY = 65535;

std::string identityCacheName(uint64_t address) {
    char name[32];
    std::snprintf(name, sizeof(name), "iddb.d/%.10llx", (unsigned long long)(address & Address::MASK));
    return name;
}

// Lower is better. Latency is multiplied by one plus the number of full age steps since the root
// was last heard: with latency 40 and an age of 70000 inside PATH_ALIVE_WINDOW, 70000 / 61000 is
// 1, so the score is 40 * 2 = 80.
uint32_t rootScore(const Peer& root, uint64_t now) {
    const uint64_t age = now - root.lastReceiveTime();
    if (age >= PATH_ALIVE_WINDOW) return ROOT_SCORE_SILENT;
    // Zero stands for no measurement yet. Taken as it is, it would give score 0 and beat every
    // measured root.
    const uint64_t latency = root.latency() ? root.latency() : ROOT_UNKNOWN_LATENCY;
    // Worked out in 64 bits so that a large product reaches the clamp below instead of wrapping
    // into a small, good score.
    const uint64_t score = latency * (age / ROOT_SCORE_AGE_STEP + 1);
    return score < ROOT_SCORE_SILENT ? uint32_t(score) : ROOT_SCORE_SILENT;
}

}  // namespace

PeerDirectory::PeerDirectory(EngineContext& ctx) : ctx_(ctx), peers_(PEER_TABLE_INITIAL_BUCKETS) {
    NodeEngine& engine = *ctx_.engine;
    const uint64_t self = ctx_.identity.address().toInt();

    // Deleted at once, so a crash before an orderly shutdown cannot bring
    // back stale state twice.
    const std::string saved = engine.stateGet(PEERS_SAVE_NAME);
    engine.statePut(PEERS_SAVE_NAME, nullptr, 0, false);
    if (!saved.empty()) {
        auto record = std::make_unique<PeerRecordBuffer>();
        size_t pos = 0;
        // Records lie back to back, each led by a big-endian length that does not count its own
        // four bytes. Bytes 00 00 01 2c mean 300, so 304 bytes are copied.
        while (pos + 4 < saved.size()) {
            const uint8_t* at = reinterpret_cast<const uint8_t*>(saved.data()) + pos;
            const uint64_t length = (uint64_t(at[0]) << 24) | (uint64_t(at[1]) << 16) | (uint64_t(at[2]) << 8) | at[3];
            // A bad length ends the load instead of skipping one record, since the next one can
            // only be found through this one. Peers already restored stay.
            if (length + 4 > PEER_RECORD_MAX || length + 4 > saved.size() - pos) break;
            record->copyFrom(at, unsigned(length + 4));
            unsigned consumed = 0;
            RefPtr<Peer> peer;
            try {
                peer = Peer::restore(ctx_.identity, *record, consumed);
            } catch (...) {
                break;
            }
            if (!peer) break;
            if (peer->address().toInt() != self) peers_.set(peer->address().toInt(), peer);
            pos += consumed;
        }
    }

    // No World is installed yet, so rootAddresses_ is empty and stale roots are dropped like other
    // peers; installWorld builds those anew. The call takes lock_ itself and so comes before the
    // lock below.
    expirePeers(engine.now());

    World loaded;
    const std::string stored = engine.stateGet(WORLD_NAME);
    if (!stored.empty()) {
        try {
            if (stored.size() > WORLD_MAX_SERIALIZED_LENGTH) throw std::length_error("stored World too long");
            auto b = std::make_unique<WorldBuffer>(stored.data(), unsigned(stored.size()));
            loaded.deserialize(*b, 0);
        } catch (...) {
            loaded = World();
        }
    }
    const World builtIn = builtInWorld();
    Mutex::Lock l(lock_);
    // The stored World wins unless it is unusable or an older edition of the built-in one. With
    // equal ids, stored timestamp 1000 loses to built-in 2000 and a tie keeps the stored one;
    // another id is kept whatever its timestamp.
    if (loaded.id() == 0 || (loaded.id() == builtIn.id() && loaded.timestamp() < builtIn.timestamp())) {
        installWorld(builtIn);
        if (!stored.empty()) engine.statePut(WORLD_NAME, nullptr, 0, false);
    } else {
        installWorld(loaded);
    }
}

PeerDirectory::~PeerDirectory() {
    try {
        std::string out;
        auto record = std::make_unique<PeerRecordBuffer>();
        {
            Mutex::Lock l(lock_);
            HashTable<uint64_t, RefPtr<Peer>>::Iterator it(peers_);
            uint64_t* address;
            RefPtr<Peer>* peer;
            while (it.next(address, peer)) {
                // Roots need no record: installWorld makes their peers again from the identities
                // in the World.
                if (std::find(rootAddresses_.begin(), rootAddresses_.end(), *address) != rootAddresses_.end())
                    continue;
                record->clear();
                try {
                    (*peer)->serialize(*record);
                } catch (const std::out_of_range&) {
                    continue;  // too large to keep: this peer starts afresh
                }
                out.append(reinterpret_cast<const char*>(record->data()), record->size());
            }
        }
        // Written even when empty; data() is never null, so this is not a delete.
        ctx_.engine->statePut(PEERS_SAVE_NAME, out.data(), out.size(), true);
    } catch (...) {
        // Out of memory while shutting down: the peers are simply not kept.
    }
}

uint64_t PeerDirectory::now() const { return ctx_.engine->now(); }

// rootAddresses_ keeps every root in World order, this node included, while rootPeers_ leaves this
// node out, so their indexes need not match: roots A, self, C give three addresses and two peers.
// Former roots stay in peers_ as ordinary peers, open to expiry.
void PeerDirectory::installWorld(const World& w) {
    const uint64_t self = ctx_.identity.address().toInt();
    world_ = w;
    worldId_.store(w.id(), std::memory_order_relaxed);
    worldTimestamp_.store(w.timestamp(), std::memory_order_relaxed);
    selfIsRoot_ = false;
    rootAddresses_.clear();
    rootPeers_.clear();
    for (const Root& r : world_.roots()) {
        const uint64_t a = r.identity.address().toInt();
        rootAddresses_.push_back(a);
        if (a == self) {
            selfIsRoot_ = true;
            continue;
        }
        if (RefPtr<Peer>* known = peers_.get(a)) {
            rootPeers_.push_back(*known);
        } else {
            RefPtr<Peer> p(new Peer(ctx_.identity, r.identity));
            peers_.set(a, p);
            rootPeers_.push_back(p);
        }
    }
}

RefPtr<Peer> PeerDirectory::getPeer(uint64_t address) {
    address &= Address::MASK;
    if (address == 0 || address == ctx_.identity.address().toInt()) return RefPtr<Peer>();
    const uint64_t t = now();
    {
        Mutex::Lock l(lock_);
        if (RefPtr<Peer>* known = peers_.get(address)) {
            (*known)->setLastUseTime(t);
            return *known;
        }
    }
    // Neither the store nor the key agreement is touched under lock_, so the table can change
    // meanwhile and is looked up again before fresh goes in.
    const Identity id = loadCachedIdentity(address);
    if (!id.address()) return RefPtr<Peer>();
    RefPtr<Peer> fresh;
    try {
        fresh = RefPtr<Peer>(new Peer(ctx_.identity, id));
    } catch (...) {
        std::fputs("EXCEPTION in getPeer() part 2\n", stderr);
        std::abort();
    }
    RefPtr<Peer> result;
    {
        Mutex::Lock l(lock_);
        if (RefPtr<Peer>* known = peers_.get(address))
            result = *known;  // another thread won the race; ours is dropped
        else
            result = peers_.set(address, fresh);
    }
    result->setLastUseTime(t);
    return result;
}

// Callers must go on with the returned peer, not the one passed in, since an entry already in the
// table wins.
RefPtr<Peer> PeerDirectory::insertPeer(const RefPtr<Peer>& peer) {
    if (!peer) return RefPtr<Peer>();
    const uint64_t address = peer->address().toInt();
    // The table never holds this node itself.
    if (address == 0 || address == ctx_.identity.address().toInt()) return RefPtr<Peer>();
    RefPtr<Peer> result;
    {
        Mutex::Lock l(lock_);
        if (RefPtr<Peer>* known = peers_.get(address))
            result = *known;
        else
            result = peers_.set(address, peer);
    }
    result->setLastUseTime(now());
    cacheIdentity(result->identity());
    return result;
}

// Unlike getPeer, builds no Peer and leaves the last use time alone, so a lookup does not keep a
// peer from expiring.
Identity PeerDirectory::lookupIdentity(uint64_t address) {
    address &= Address::MASK;
    {
        Mutex::Lock l(lock_);
        if (const RefPtr<Peer>* known = peers_.get(address)) return (*known)->identity();
    }
    return loadCachedIdentity(address);
}

void PeerDirectory::cacheIdentity(const Identity& id) {
    if (!id.address()) return;
    const std::string text = id.toString(false);
    ctx_.engine->statePut(identityCacheName(id.address().toInt()).c_str(), text.data(), text.size(), false);
}

Identity PeerDirectory::loadCachedIdentity(uint64_t address) {
    const std::string text = ctx_.engine->stateGet(identityCacheName(address).c_str());
    if (text.empty() || text.size() >= Identity::MAX_STRING_LENGTH) return Identity();
    Identity id;
    // A cache entry naming another node is as good as none.
    if (!id.fromString(text) || id.address().toInt() != (address & Address::MASK)) return Identity();
    return withoutPrivateKey(id);
}

// Works in two modes. A root looks for another root with an active path and reads none of the
// arguments. Any other node scores its roots in one pass, tracking the best of all and the best
// not listed in avoid. Silence only worsens a score, so a silent root can still be chosen.
RefPtr<Peer> PeerDirectory::selectBestRoot(const uint64_t* avoid, unsigned n, bool strictAvoid) {
    const uint64_t t = now();
    Mutex::Lock l(lock_);
    RefPtr<Peer> chosen;
    if (selfIsRoot_) {
        // A root relays through the next live root after itself.
        const uint64_t self = ctx_.identity.address().toInt();
        const size_t count = rootAddresses_.size();
        const size_t i = size_t(std::find(rootAddresses_.begin(), rootAddresses_.end(), self) - rootAddresses_.begin());
        // Walks the list as a ring and stops before coming back to this node: with 4 roots and
        // self at index 2 it tries 3, 0, 1.
        for (size_t j = 1; j < count && !chosen; ++j) {
            const RefPtr<Peer>* p = peers_.get(rootAddresses_[(i + j) % count]);
            if (!p) continue;
            Mutex::Lock pl((*p)->pathLock());
            for (unsigned k = 0; k < (*p)->pathCount(); ++k) {
                if ((*p)->path(k)->active(t)) {
                    chosen = *p;
                    break;
                }
            }
        }
    } else {
        RefPtr<Peer> best, bestAllowed;
        uint32_t bestScore = 0, bestAllowedScore = 0;
        for (const RefPtr<Peer>& r : rootPeers_) {
            const uint32_t score = rootScore(*r, t);
            // <= so that on equal scores the later root wins.
            if (!best || score <= bestScore) {
                best = r;
                bestScore = score;
            }
            if (n && !std::count(avoid, avoid + n, r->address().toInt()) &&
                (!bestAllowed || score <= bestAllowedScore)) {
                bestAllowed = r;
                bestAllowedScore = score;
            }
        }
        // With scores 80, 50 and 50 the third root is best. If avoid lists it, the second is
        // chosen; if avoid lists all three, the third again, or null under strictAvoid.
        if (n == 0)
            chosen = best;
        else if (bestAllowed)
            chosen = bestAllowed;
        else if (!strictAvoid)
            chosen = best;
    }
    if (chosen) chosen->setLastUseTime(t);
    return chosen;
}

bool PeerDirectory::isRootAddress(uint64_t address) const {
    Mutex::Lock l(lock_);
    return std::find(rootAddresses_.begin(), rootAddresses_.end(), address & Address::MASK) != rootAddresses_.end();
}

bool PeerDirectory::isRootOrRelay(uint64_t address) const {
    if (isRootAddress(address)) return true;
    const Address a(address);
    for (const RefPtr<Network>& n : ctx_.engine->networksSnapshot()) {
        const RefPtr<NetworkConfig> config = n->configOrNull();
        if (!config) continue;  // no configuration yet
        for (const NetworkRelay& r : config->relays())
            if (r.first == a) return true;
    }
    return false;
}

std::vector<uint64_t> PeerDirectory::rootAddresses() const {
    Mutex::Lock l(lock_);
    return rootAddresses_;
}

std::vector<RefPtr<Peer>> PeerDirectory::rootPeers() const {
    Mutex::Lock l(lock_);
    return rootPeers_;
}

bool PeerDirectory::selfIsRoot() const {
    Mutex::Lock l(lock_);
    return selfIsRoot_;
}

World PeerDirectory::world() const {
    Mutex::Lock l(lock_);
    return world_;
}

bool PeerDirectory::acceptWorldUpdate(const World& candidate) {
    try {
        Mutex::Lock l(lock_);
        if (world_.id() != 0) {
            // The cheap checks precede the signature check. A tie is refused: with the current
            // timestamp at 500, a resent 500 fails and 501 goes on.
            if (candidate.id() != world_.id() || candidate.timestamp() <= world_.timestamp()) return false;
            // The key is that of the World in force, not the candidate's own, so this has to
            // happen before installWorld replaces world_.
            if (!candidate.verifySignature(world_.updateSigningKey())) return false;
        }
        installWorld(candidate);
        auto b = std::make_unique<WorldBuffer>();
        bool fits = true;
        // A World that does not fit the buffer still takes effect; only its stored copy is given
        // up, and the older stored one is deleted.
        try {
            candidate.serialize(*b, false);
        } catch (const std::out_of_range&) {
            fits = false;
        }
        if (fits)
            ctx_.engine->statePut(WORLD_NAME, b->data(), b->size(), false);
        else
            ctx_.engine->statePut(WORLD_NAME, nullptr, 0, false);
        return true;
    } catch (...) {
        return false;
    }
}

void PeerDirectory::expirePeers(uint64_t t) {
    std::vector<uint64_t> joined;
    for (const RefPtr<Network>& n : ctx_.engine->networksSnapshot()) joined.push_back(n->id());
    std::sort(joined.begin(), joined.end());

    // Removed peers are released after the lock, outside any lock.
    std::vector<RefPtr<Peer>> removed;
    // Has to be declared after removed: locals are destroyed in reverse order, so the mutex is
    // released before the references go.
    Mutex::Lock l(lock_);
    HashTable<uint64_t, RefPtr<Peer>>::Iterator it(peers_);
    uint64_t* address;
    RefPtr<Peer>* peer;
    while (it.next(address, peer)) {
        const bool isRoot = std::find(rootAddresses_.begin(), rootAddresses_.end(), *address) != rootAddresses_.end();
        // Last used at 400000, a peer is kept at 999999 and dropped at 1000000. Holders of a
        // RefPtr keep the object; only the table forgets it.
        if (!isRoot && t - (*peer)->lastUseTime() >= PEER_EXPIRE_UNUSED_AFTER) {
            removed.push_back(*peer);
            // Copied because address points into the entry being erased.
            const uint64_t doomed = *address;
            peers_.erase(doomed);
        } else {
            (*peer)->pruneWith(t, joined);
        }
    }
}

std::vector<std::pair<uint64_t, RefPtr<Peer>>> PeerDirectory::peersSnapshot() const {
    Mutex::Lock l(lock_);
    std::vector<std::pair<uint64_t, RefPtr<Peer>>> out;
    out.reserve(peers_.size());
    // Iterator wants a non-const table; the cast holds only while this loop just reads.
    HashTable<uint64_t, RefPtr<Peer>>::Iterator it(const_cast<HashTable<uint64_t, RefPtr<Peer>>&>(peers_));
    uint64_t* address;
    RefPtr<Peer>* peer;
    while (it.next(address, peer)) out.emplace_back(*address, *peer);
    return out;
}

size_t PeerDirectory::peerCount() const {
    Mutex::Lock l(lock_);
    return peers_.size();
}

}  // namespace kv
