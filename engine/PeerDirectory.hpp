#ifndef KV_ENGINE_PEERDIRECTORY_HPP
#define KV_ENGINE_PEERDIRECTORY_HPP

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/HashTable.hpp"
#include "core/Identity.hpp"
#include "core/Mutex.hpp"
#include "core/RefPtr.hpp"
#include "engine/Peer.hpp"
#include "engine/World.hpp"

namespace kv {

struct EngineContext;

constexpr unsigned PEER_TABLE_INITIAL_BUCKETS = 128;  // our tuning choice
constexpr uint64_t PEER_EXPIRE_UNUSED_AFTER = 600000; // unused this long: dropped

// Which other nodes exist: the peer table keyed by address, the current
// World with its root lists, and the identity cache "iddb.d/%.10llx" in the
// host's data store. One per engine, reached through EngineContext. Safe
// from any engine thread: one mutex (lock()) guards the World, the root
// lists and the table; lock order: this -> a peer's path lock. Peers handed
// out are RefPtrs that may be null; the directory sets their lastUseTime.
class PeerDirectory {
public:
    // Restores "peers.save" (then deletes it), expires, loads "world" or the
    // built-in World, and installs one. Reads ctx.engine->now().
    explicit PeerDirectory(EngineContext& ctx);
    // Stores every non-root peer as "peers.save" (secure).
    ~PeerDirectory();
    PeerDirectory(const PeerDirectory&) = delete;
    PeerDirectory& operator=(const PeerDirectory&) = delete;

    // The peer for the address, from the table or the identity cache; null
    // for this node's own address, address 0 and unknown nodes. The key
    // agreement for a cached identity runs outside the lock.
    RefPtr<Peer> getPeer(uint64_t address);
    // Stores a peer whose identity was just verified, unless one for the
    // address is there already (then that one is kept and returned). Writes
    // the identity cache on every call.
    RefPtr<Peer> insertPeer(const RefPtr<Peer>& peer);
    // Copy of the identity of a known or cached node; empty when unknown.
    Identity lookupIdentity(uint64_t address);

    // The root to relay or query through; null when none fits. avoid may be
    // null when n is 0. See the implementation for the scoring.
    RefPtr<Peer> selectBestRoot(const uint64_t* avoid, unsigned n, bool strictAvoid);
    bool isRootAddress(uint64_t address) const;
    // A root, or a relay of any joined network's configuration. Caller must
    // not hold lock().
    bool isRootOrRelay(uint64_t address) const;
    std::vector<uint64_t> rootAddresses() const;
    std::vector<RefPtr<Peer>> rootPeers() const;
    bool selfIsRoot() const;

    // Copy of the current World, taken under the lock.
    World world() const;
    World currentWorld() const { return world(); }
    // Lock-free reads for the HELLO builder, which runs under a path lock
    // and so may not take this directory's lock. The two values are relaxed
    // atomics written together at install: a reader racing an update may
    // pair the new id with the old timestamp, which only makes a root send
    // its World once more.
    uint64_t worldId() const noexcept { return worldId_.load(std::memory_order_relaxed); }
    uint64_t worldTimestamp() const noexcept { return worldTimestamp_.load(std::memory_order_relaxed); }
    // Appends the current World's binary form under the lock. Throws
    // std::out_of_range when it does not fit.
    template <unsigned C>
    void serializeWorld(Buffer<C>& b) const {
        Mutex::Lock l(lock_);
        world_.serialize(b, false);
    }
    // Installs a newer World of the same id signed with the current World's
    // update signing key (any World when none is set) and stores it as
    // "world". Never throws for a bad candidate.
    bool acceptWorldUpdate(const World& candidate);

    // Drops peers unused for 600,000 ms or more (roots never); prunes the
    // others.
    void expirePeers(uint64_t now);

    // The directory mutex, for walks of the table.
    Mutex& lock() const noexcept { return lock_; }
    // Calls fn(const RefPtr<Peer>&) for every peer in table order, taking
    // the lock for the walk; fn must not call back into the directory.
    template <typename F>
    void eachPeer(F&& fn) {
        Mutex::Lock l(lock_);
        eachPeerLocked(fn);
    }
    // The same for a caller already holding lock().
    template <typename F>
    void eachPeerLocked(F&& fn) {
        HashTable<uint64_t, RefPtr<Peer>>::Iterator it(peers_);
        uint64_t* k;
        RefPtr<Peer>* v;
        while (it.next(k, v)) fn(*v);
    }
    // (address, peer) pairs copied under the lock, in table order.
    std::vector<std::pair<uint64_t, RefPtr<Peer>>> peersSnapshot() const;
    size_t peerCount() const;

    // The identity cache in the data store.
    void cacheIdentity(const Identity& id);
    Identity loadCachedIdentity(uint64_t address);

private:
    // Caller holds the lock (or is the constructor).
    void installWorld(const World& w);
    uint64_t now() const;

    EngineContext& ctx_;
    mutable Mutex lock_;  // guards world_, peers_, rootAddresses_, rootPeers_, selfIsRoot_
    World world_;
    HashTable<uint64_t, RefPtr<Peer>> peers_;
    std::vector<uint64_t> rootAddresses_;
    std::vector<RefPtr<Peer>> rootPeers_;
    bool selfIsRoot_ = false;
    std::atomic<uint64_t> worldId_{0};
    std::atomic<uint64_t> worldTimestamp_{0};
};

}  // namespace kv

#endif
