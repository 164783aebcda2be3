#ifndef KV_ENGINE_PEER_HPP
#define KV_ENGINE_PEER_HPP

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/Buffer.hpp"
#include "core/CertificateOfMembership.hpp"
#include "core/HashTable.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "core/TrafficCounters.hpp"
#include "core/RefPtr.hpp"
#include "engine/Path.hpp"
#include "wire/Opcodes.hpp"

namespace kv {

struct EngineContext;

// Protocol timing a peer's counterpart relies on.
constexpr unsigned PEER_MAX_PATHS = 4;
constexpr uint64_t PEER_PATH_SORT_INTERVAL = 5000;          // re-sort when older than 4,999 ms
constexpr uint64_t PEER_UNKNOWN_PATH_HELLO_SPACING = 1000;
constexpr uint64_t PEER_GROUP_ANNOUNCE_SPACING = 299000;
constexpr uint64_t PEER_GROUP_REANNOUNCE_SPACING = 1000;   // after the peer's HELLO
constexpr uint64_t PEER_KEEPALIVE_HELLO_AFTER = 60000;      // silent path gets a HELLO
constexpr uint64_t PEER_KEEPALIVE_DATAGRAM_AFTER = 19000;   // unused path gets 4 bytes
constexpr uint64_t PEER_DIRECT_PATHS_SPACING = 120000;      // sent again after 119,999 ms
constexpr uint64_t PEER_CERT_PUSH_SPACING = 30000;          // pushed again after 29,999 ms
constexpr uint64_t PEER_CERT_PUSH_RECORD_TTL = 120000;
constexpr uint64_t PEER_FOREIGN_CERT_TTL = 3600000;
constexpr unsigned PEER_RECORD_MAX = 1048576;               // one "peers.save" record

// The buffer one persisted peer record is built in and read from. 1 MiB:
// allocate it on the heap.
using PeerRecordBuffer = Buffer<PEER_RECORD_MAX>;

// Everything this node knows about one other node. Shared by RefPtr; owned
// by the peer directory's table.
//
// Locking: the path lock guards the paths and the two certificate tables.
// key and identity are written once at creation and only read afterwards.
// The scalar times, versions and latency are relaxed atomics: each is an
// independent value that the protocol reads and writes without ordering
// (a slightly stale time only shifts a timer by one pass), so readers need
// not take the path lock and may read them with or without it held; the
// functions below that the protocol describes as "under the path lock"
// still write them under it. Lock order: peer directory -> path lock ->
// engine networks mutex (prune).
class Peer : public RefCounted {
public:
    // Computes the shared key. Throws std::runtime_error("new peer identity
    // key agreement failed") when self holds no private key.
    Peer(const Identity& self, const Identity& peerIdentity);
    ~Peer() override;  // wipes the key
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const uint8_t* key() const noexcept { return key_; }
    const Identity& identity() const noexcept { return identity_; }
    Address address() const noexcept { return identity_.address(); }

    // ---- scalar state (relaxed atomics; see above) ----
    uint64_t lastUseTime() const noexcept { return lastUseTime_.load(std::memory_order_relaxed); }
    void setLastUseTime(uint64_t t) noexcept { lastUseTime_.store(t, std::memory_order_relaxed); }
    uint64_t lastReceiveTime() const noexcept { return get(lastReceiveTime_); }
    uint64_t lastUnicastFrame() const noexcept { return get(lastUnicastFrame_); }
    uint64_t lastMulticastFrame() const noexcept { return get(lastMulticastFrame_); }
    uint64_t lastGroupAnnounce() const noexcept { return get(lastGroupAnnounce_); }
    uint64_t lastUnknownPathHello() const noexcept { return get(lastUnknownPathHello_); }
    uint64_t lastDirectPathsSent() const noexcept { return get(lastDirectPathsSent_); }
    uint64_t lastDirectPathsReceived() const noexcept { return get(lastDirectPathsReceived_); }
    void setLastDirectPathsReceived(uint64_t t) noexcept { put(lastDirectPathsReceived_, t); }
    uint64_t lastPathSort() const noexcept { return get(lastPathSort_); }
    // Frames this node sent count as exchanged too (the peer listing).
    void setLastUnicastFrame(uint64_t t) noexcept { put(lastUnicastFrame_, t); }
    void setLastMulticastFrame(uint64_t t) noexcept { put(lastMulticastFrame_, t); }

    unsigned protocolVersion() const noexcept { return versions_[0].load(std::memory_order_relaxed); }
    unsigned versionMajor() const noexcept { return versions_[1].load(std::memory_order_relaxed); }
    unsigned versionMinor() const noexcept { return versions_[2].load(std::memory_order_relaxed); }
    unsigned versionRev() const noexcept { return versions_[3].load(std::memory_order_relaxed); }
    void setRemoteVersion(unsigned protocol, unsigned major, unsigned minor, unsigned rev) noexcept;

    unsigned latency() const noexcept { return latency_.load(std::memory_order_relaxed); }
    void setLatency(unsigned ms) noexcept { latency_.store(ms, std::memory_order_relaxed); }
    // The OK-to-HELLO smoothing: a sample above 65,535 counts as 65,535; an
    // unknown (0) or implausible (> 9,999) latency is replaced by the sample,
    // otherwise latency becomes the floor of the mean of the two.
    void addLatencySample(uint64_t sampleMs) noexcept;

    unsigned directPathsBurst() const noexcept { return directPathsBurst_.load(std::memory_order_relaxed); }
    void setDirectPathsBurst(unsigned n) noexcept { directPathsBurst_.store(uint16_t(n), std::memory_order_relaxed); }

    // ---- paths ----
    Mutex& pathLock() const noexcept { return pathLock_; }
    // Caller holds the path lock. Paths are kept best-first (after a sort).
    unsigned pathCount() const noexcept { return pathCount_; }
    Path* path(unsigned i) noexcept { return i < pathCount_ ? &paths_[i] : nullptr; }
    const Path* path(unsigned i) const noexcept { return i < pathCount_ ? &paths_[i] : nullptr; }

    // Bookkeeping for one authenticated packet. Takes the path lock; a new
    // path is learned only from a direct OP_OK; a direct packet on an unknown
    // path draws a HELLO there (at most one per 1,000 ms). Announces this
    // node's multicast subscriptions (after releasing the lock) at most
    // every 299,000 ms. Caller must not hold the path lock.
    void noteReceived(EngineContext& ctx, const InetAddress& local, const InetAddress& remote, unsigned hops,
                      Opcode opcode);

    // The peer answered a HELLO. Until then a peer read back from disk
    // draws a HELLO with each direct packet, even on a known path (at most
    // one per 1,000 ms): it may have restarted too, or lost what it held of
    // this node.
    void noteHelloAnswered() noexcept { helloExchanged_.store(true, std::memory_order_relaxed); }
    // The peer sent a HELLO: it may have restarted and lost the multicast
    // subscriptions announced to it, so the next noteReceived announces them
    // again unless that was done in the last 999 ms.
    void noteHelloReceived() noexcept {
        groupsMayBeLost_.store(true, std::memory_order_relaxed);
        helloExchanged_.store(true, std::memory_order_relaxed);
    }

    // Builds, seals (SUITE_AUTHENTICATED), records in the recursion guard and
    // hands a HELLO to the host for remote, from local, with the given ttl.
    // Changes no field of the peer. Takes no lock of its own beyond reading
    // the World id and timestamp lock-free, so it may be called with the
    // path lock held.
    void sendHello(EngineContext& ctx, const InetAddress& local, const InetAddress& remote, uint64_t now,
                   unsigned ttl);

    // The keep-alive step; family AF_INET, AF_INET6 or 0 for any. Returns
    // true when a path (of that family) was available. Takes the path lock.
    bool keepAlive(EngineContext& ctx, uint64_t now, int family);

    // Caller holds the path lock. Null when no active path (of the family).
    // Re-sorts when the last sort is more than 4,999 ms old, and again when
    // the first choice has gone stale.
    Path* bestPath(uint64_t now);
    Path* bestPathOfFamily(uint64_t now, int family);
    // One datagram on the best path, as Path::sendDatagram; false when there
    // is no active path or the host refused. Takes the path lock.
    bool sendOnBestPath(EngineContext& ctx, const void* data, unsigned len, uint64_t now);
    // Calls send(path) on a copy of the best path with the path lock
    // released, so a send (a system call that may deliver the datagram in
    // line) never holds up the receive path's bookkeeping; a success is then
    // recorded on the path if it is still there. False when no active path.
    template <typename Send>
    bool sendOnCopyOfBestPath(uint64_t now, Send&& send) {
        Path chosen;
        {
            Mutex::Lock l(pathLock_);
            const Path* p = bestPath(now);
            if (!p) return false;
            chosen = *p;
        }
        if (!send(chosen)) return false;
        noteSent(chosen, now);
        return true;
    }
    // Caller holds the path lock.
    void sortPaths(uint64_t now);
    // Takes the path lock.
    void noteSent(const Path& sentOn, uint64_t now);
    // Caller holds the path lock. This peer's own path with these two
    // addresses, or null.
    Path* findPath(const InetAddress& local, const InetAddress& remote);

    // HELLO on, then removal of, every path whose remote address has the
    // scope. Returns whether any was removed. Takes the path lock.
    bool dropPathsInScope(EngineContext& ctx, AddressScope scope, uint64_t now);

    // For each family, the remote address of the active path heard from
    // last; an output is left untouched when there is none. Takes the lock.
    void newestActiveAddresses(uint64_t now, InetAddress& v4, InetAddress& v6) const;

    // Sends this node's local addresses as OP_DIRECT_PATHS on the path (at
    // most every 120,000 ms unless forced). `path` is used by value; when it
    // matches one of this peer's paths that path's lastSend is updated.
    // Takes the path lock; caller must not hold it.
    void announceDirectPaths(EngineContext& ctx, const Path& path, uint64_t now, bool force);

    // ---- certificates of membership ----
    // Validates and stores a certificate the peer presented for the network.
    // Caller must not hold the path lock or the peer directory's lock (it may
    // look up the controller's peer).
    bool acceptMembershipCert(EngineContext& ctx, uint64_t nwid, const CertificateOfMembership& com);
    // A certificate is stored for the network and it isCompatibleWith com.
    bool memberCertAgrees(uint64_t nwid, const CertificateOfMembership& com) const;
    // The issue time (timestamp qualifier) of the certificate the peer
    // presented for nwid; 0 when it presented none or it carries none.
    uint64_t memberCertTimestamp(uint64_t nwid) const;
    // This node's certificate was last pushed more than 29,999 ms ago (or
    // never); with update, now becomes the push time.
    bool certPushDue(uint64_t nwid, uint64_t now, bool update);

    // Housekeeping: drops inactive paths, old foreign certificates and old
    // push records. Takes the path lock, then briefly the networks mutex.
    void prune(EngineContext& ctx, uint64_t now);
    // The same with the joined networks' ids (ascending) already gathered,
    // so a caller holding the directory lock takes no networks mutex.
    void pruneWith(uint64_t now, const std::vector<uint64_t>& joinedSorted);

    // Appends the persistent record (its 4-byte length first). Takes the path
    // lock. Throws std::out_of_range when the record does not fit.
    void serialize(PeerRecordBuffer& b) const;
    // Reads one record at pos and advances pos. Null for a short record, an
    // unknown record version or identity address 0 (pos is then just past
    // the length field). Throws std::invalid_argument("invalid serialized
    // Path"), the Buffer and field parsers' errors, or the constructor's.
    static RefPtr<Peer> restore(const Identity& self, const PeerRecordBuffer& b, unsigned& pos);

    // What went each way with this peer; not saved with the peer.
    TrafficCounters traffic;

private:
    using TimeField = std::atomic<uint64_t>;
    static uint64_t get(const TimeField& f) noexcept { return f.load(std::memory_order_relaxed); }
    static void put(TimeField& f, uint64_t v) noexcept { f.store(v, std::memory_order_relaxed); }

    struct StoredCert {
        uint64_t stored = 0;
        CertificateOfMembership com;
    };

    // Caller holds the path lock.
    void learnPath(const InetAddress& local, const InetAddress& remote, uint64_t now);
    void sendKeepAliveDatagram(EngineContext& ctx, const Path& p, uint64_t now);

    uint8_t key_[32];
    Identity identity_;

    // Written by the directory when it hands the peer out, without a lock.
    std::atomic<uint64_t> lastUseTime_{0};
    TimeField lastReceiveTime_{0};
    TimeField lastUnicastFrame_{0};
    TimeField lastMulticastFrame_{0};
    TimeField lastGroupAnnounce_{0};
    TimeField lastUnknownPathHello_{0};
    TimeField lastDirectPathsSent_{0};
    TimeField lastDirectPathsReceived_{0};
    TimeField lastPathSort_{0};
    std::atomic<bool> groupsMayBeLost_{false};  // set by noteHelloReceived, taken by noteReceived
    std::atomic<bool> helloExchanged_{true};    // false from restore until a HELLO is answered or received
    std::atomic<uint16_t> versions_[4] = {};  // protocol, major, minor, revision
    std::atomic<uint32_t> latency_{0};
    std::atomic<uint16_t> directPathsBurst_{0};

    mutable Mutex pathLock_;  // guards paths_, pathCount_, memberCerts_, certPushTimes_
    unsigned pathCount_ = 0;
    Path paths_[PEER_MAX_PATHS];
    HashTable<uint64_t, StoredCert> memberCerts_;
    HashTable<uint64_t, uint64_t> certPushTimes_;
};

}  // namespace kv

#endif
