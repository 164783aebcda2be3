#ifndef KV_ENGINE_SURFACETRACKER_HPP
#define KV_ENGINE_SURFACETRACKER_HPP

#include <cstdint>

#include "core/Address.hpp"
#include "core/HashTable.hpp"
#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"

namespace kv {

struct EngineContext;

// Protocol timing: a reporter's word counts for an hour.
constexpr uint64_t SURFACE_REPORT_TTL_MS = 3600000;
constexpr unsigned SURFACE_INITIAL_BUCKETS = 32;
// Peers with frame traffic this recent get an OP_NOP after a change.
constexpr uint64_t SURFACE_NUDGE_WINDOW_MS = 249500;
// Our own bound (tuning choice): entries are one per reporter and path, so
// a flood of HELLOs from many identities could grow the table. At the bound
// reports that would need a new entry are ignored until expiry frees room.
constexpr size_t SURFACE_MAX_ENTRIES = 65536;

// Notices when this node's external address changes: remembers, per
// reporter, the reporter's physical address and scope, where that reporter
// last saw this node. A differing report within the hour means the surface
// in that scope moved: every path of that scope to every peer is dropped
// (each gets a HELLO first) and peers with recent frame traffic get an
// OP_NOP so contact is re-established.
//
// One mutex guards the table. Lock order on a change: tracker -> peer
// directory -> each peer's path lock; the tracker's mutex stays held while
// the HELLOs and OP_NOPs are sent.
class SurfaceTracker {
public:
    explicit SurfaceTracker(EngineContext& ctx);
    ~SurfaceTracker();
    SurfaceTracker(const SurfaceTracker&) = delete;
    SurfaceTracker& operator=(const SurfaceTracker&) = delete;

    // From the HELLO and OK-to-HELLO handlers: `reporter` told this node,
    // in a packet that arrived from `receivedOn`, that it sees this node at
    // `reported`. `trusted` is set when the reporter is a root; only roots
    // are believed about GLOBAL addresses.
    void reportSurface(Address reporter, const InetAddress& receivedOn, const InetAddress& reported,
                       bool trusted, uint64_t now);
    void reportSurface(uint64_t reporter, const InetAddress& receivedOn, const InetAddress& reported,
                       bool trusted, uint64_t now) {
        reportSurface(Address(reporter), receivedOn, reported, trusted, now);
    }

    // Housekeeping: entries an hour old or older go.
    void expireSurfaces(uint64_t now);
    void expire(uint64_t now) { expireSurfaces(now); }

    size_t entryCount() const;

private:
    struct Key {
        Address reporter;
        InetAddress receivedOn;
        AddressScope scope;
        bool operator==(const Key& o) const noexcept {
            return reporter == o.reporter && scope == o.scope && receivedOn == o.receivedOn;
        }
        uint64_t hashCode() const noexcept { return reporter.toInt() + uint64_t(scope); }
    };
    struct Entry {
        InetAddress reported;
        uint64_t time = 0;
    };

    void surfaceChanged(AddressScope scope, const InetAddress& receivedOn, uint64_t now);

    EngineContext& ctx_;
    mutable Mutex lock_;  // guards table_
    HashTable<Key, Entry> table_;
};

}  // namespace kv

#endif
