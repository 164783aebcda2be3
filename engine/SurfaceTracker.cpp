#include "engine/SurfaceTracker.hpp"

#include <algorithm>
#include <vector>

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "wire/Packet.hpp"

namespace kv {

SurfaceTracker::SurfaceTracker(EngineContext& ctx) : ctx_(ctx), table_(SURFACE_INITIAL_BUCKETS) {}

SurfaceTracker::~SurfaceTracker() = default;

void SurfaceTracker::reportSurface(Address reporter, const InetAddress& receivedOn, const InetAddress& reported,
                                   bool trusted, uint64_t now) {
    const AddressScope scope = reported.addressScope();
    if (scope != receivedOn.addressScope()) return;
    if (scope < IP_SCOPE_QUASI_PRIVATE) return;
    // Anyone could claim to see this node at some public address; only a
    // root's word about GLOBAL addresses is taken.
    if (scope == IP_SCOPE_GLOBAL && !trusted) return;

    Mutex::Lock l(lock_);
    const Key key{reporter, receivedOn, scope};
    Entry* e = table_.get(key);
    const bool isNew = e == nullptr;
    if (isNew) {
        if (table_.size() >= SURFACE_MAX_ENTRIES) return;
        e = &table_[key];
    }

    const bool recent = !isNew && now >= e->time && now - e->time < SURFACE_REPORT_TTL_MS;
    const bool differs = !e->reported.ipsEqual(reported);
    e->reported = reported;
    e->time = now;
    if (recent && differs) surfaceChanged(scope, receivedOn, now);
}

void SurfaceTracker::surfaceChanged(AddressScope scope, const InetAddress& receivedOn, uint64_t now) {
    // What other reporters said over other paths in this scope described
    // the old surface; they start afresh.
    {
        HashTable<Key, Entry>::Iterator it(table_);
        Key* k;
        Entry* v;
        std::vector<Key> stale;
        while (it.next(k, v))
            if (k->scope == scope && k->receivedOn != receivedOn) stale.push_back(*k);
        for (const Key& k2 : stale) table_.erase(k2);
    }

    // Paths of this scope were learned for the old address.
    std::vector<RefPtr<Peer>> affected;
    ctx_.peerDirectory->eachPeer([&](const RefPtr<Peer>& peer) {
        if (peer && peer->dropPathsInScope(ctx_, scope, now)) affected.push_back(peer);
    });

    // The directory lock is released: sendPacket looks peers up again.
    for (const RefPtr<Peer>& peer : affected) {
        const uint64_t lastFrame = std::max(peer->lastUnicastFrame(), peer->lastMulticastFrame());
        if (now >= lastFrame && now - lastFrame < SURFACE_NUDGE_WINDOW_MS) {
            Packet nop(ctx_.engine->nextRandom64(), peer->address(), ctx_.identity.address(), OP_NOP);
            ctx_.router->sendPacket(nop, true, 0);
        }
    }
}

void SurfaceTracker::expireSurfaces(uint64_t now) {
    Mutex::Lock l(lock_);
    table_.eraseIf([now](const Key&, const Entry& e) {
        return now < e.time ? false : now - e.time >= SURFACE_REPORT_TTL_MS;
    });
}

size_t SurfaceTracker::entryCount() const {
    Mutex::Lock l(lock_);
    return table_.size();
}

}  // namespace kv
