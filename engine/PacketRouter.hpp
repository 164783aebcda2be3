#ifndef KV_ENGINE_PACKETROUTER_HPP
#define KV_ENGINE_PACKETROUTER_HPP

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/Address.hpp"
#include "core/HashTable.hpp"
#include "core/InetAddress.hpp"
#include "core/MacAddress.hpp"
#include "core/Mutex.hpp"
#include "core/RefPtr.hpp"
#include "engine/InboundPacket.hpp"
#include "wire/Packet.hpp"

namespace kv {

struct EngineContext;
class Network;
class Peer;
class Path;
class NetworkConfig;

// Our own bounds on what peers can make the router hold (tuning choices,
// not wire limits). At each bound the oldest entry is dropped, except where
// noted.
constexpr size_t ROUTER_MAX_SEND_QUEUE = 1024;       // oldest send record dropped
constexpr size_t ROUTER_MAX_RECEIVE_QUEUE = 1024;    // oldest waiting packet dropped
constexpr size_t ROUTER_MAX_PENDING_QUERIES = 1024;  // new queries refused
constexpr size_t ROUTER_MAX_REASSEMBLY = 256;        // oldest record evicted
constexpr size_t ROUTER_MAX_CONTACTS = 256;          // new contacts refused (the HELLO still goes)
constexpr size_t ROUTER_MAX_INTRODUCTIONS = 4096;    // new pairs not introduced

// Protocol timing.
constexpr uint64_t ROUTER_BEACON_ANSWER_SPACING_MS = 2500;
constexpr unsigned ROUTER_MAX_RELAY_HOPS = 2;
constexpr uint64_t ROUTER_INTRODUCTION_SPACING_MS = 30000;
constexpr uint64_t ROUTER_INTRODUCTION_FORGET_MS = 240000;
constexpr uint64_t ROUTER_REASSEMBLY_TIMEOUT_MS = 500;
constexpr uint64_t ROUTER_QUEUE_TIMEOUT_MS = 4000;
constexpr uint64_t ROUTER_RETRY_INTERVAL_MS = 1000;
constexpr unsigned ROUTER_WHOIS_RETRIES = 3;
constexpr unsigned ROUTER_MAX_BRIDGE_SPREAD = 16;
constexpr uint64_t ROUTER_RELAY_AGE_UNIT_MS = 61000;

// Moves packets: classifies received datagrams, answers LAN beacons,
// reassembles, relays and introduces, hands packets for this node to the
// decoder; on the send side picks a path, fragments, queues for unknown
// destinations and asks roots for identities. Entered from the I/O thread
// and deferred workers; each table has its own lock (see the .cpp files
// for the order). Time is ctx.engine->now().
class PacketRouter {
public:
    explicit PacketRouter(EngineContext& ctx);
    ~PacketRouter();
    PacketRouter(const PacketRouter&) = delete;
    PacketRouter& operator=(const PacketRouter&) = delete;

    // Every received datagram. Never throws: anything malformed is dropped.
    void handleDatagram(const InetAddress& local, const InetAddress& remote, const void* data,
                        unsigned len) noexcept;

    // A frame from a network's virtual port (MACs already cut to 48 bits).
    // Defined in engine/LocalFramePath.cpp.
    void handleLocalFrame(const RefPtr<Network>& network, const MacAddress& from,
                          const MacAddress& to, unsigned etherType, unsigned vlanId,
                          const void* data, unsigned len);

    // Sends a component's packet (need not be sealed); nwid 0 means none.
    // Queued for up to 4 s when the destination cannot be reached yet.
    void sendPacket(Packet& packet, bool encrypt, uint64_t nwid);

    // Asks the roots for an address's identity (one record per address).
    void queryIdentity(Address address);
    // The peer's identity just became known: decode what waits and send
    // what is queued for it.
    void retryPendingFor(const RefPtr<Peer>& peer);
    // The peer just got a direct path: what is queued for it goes now, and
    // when it is a root or relay (which carries for everyone) every queued
    // packet and every identity query no root could take, instead of
    // waiting for the retry timer.
    void sendWaitingFor(const RefPtr<Peer>& peer);
    // NAT traversal after an introduction: HELLO with ttl 2 at once, then
    // the schedule of runTimers.
    void contactPeer(const RefPtr<Peer>& peer, const InetAddress& local, const InetAddress& remote);

    // Timer step; returns ms until it next needs to run.
    unsigned long runTimers(uint64_t now);
    // When work queued since the last runTimers falls due (absolute ms,
    // UINT64_MAX for none); see NodeEngine::queuedWorkDeadline.
    uint64_t queuedWorkDeadline() const { return queuedWorkDue_.load(std::memory_order_relaxed); }

    // Sizes of the queues, for tests and diagnostics.
    size_t sendQueueSize() const;
    size_t receiveQueueSize() const;
    size_t pendingQueryCount() const;
    size_t reassemblyCount() const;
    size_t contactCount() const;

private:
    void noteQueuedWork(uint64_t due) noexcept;

    // Earliest due time of work queued between timer steps. Only a hint for
    // the host's sleep (runTimers recomputes everything), so relaxed.
    std::atomic<uint64_t> queuedWorkDue_{UINT64_MAX};

    struct Query {
        uint64_t lastSend = 0;
        uint64_t askedRoots[ROUTER_WHOIS_RETRIES] = {0, 0, 0};
        unsigned retries = 0;
        bool unasked = false;  // the last attempt found no root to send to
    };
    struct Reassembly {
        uint64_t created = 0;
        RefPtr<InboundPacket> head;
        Packet::Fragment fragments[FRAGMENT_MAX_TOTAL - 1];  // pieces 1..3
        unsigned total = 0;
        unsigned haveMask = 0;
    };
    struct SendRecord {
        Address destination;
        uint64_t created;
        uint64_t nwid;
        Packet packet;
        bool encrypt;
    };
    struct Contact {
        RefPtr<Peer> peer;
        uint64_t nextAttempt;
        InetAddress local;
        InetAddress remote;
        int attempt;
    };
    // Unordered pair of node addresses, lower first.
    struct Pair {
        uint64_t lo, hi;
        bool operator==(const Pair& o) const noexcept { return lo == o.lo && hi == o.hi; }
        unsigned long hashCode() const noexcept { return (unsigned long)(lo * 0x9e3779b97f4a7c15ULL ^ hi); }
    };

    void handleBeacon(const InetAddress& local, const InetAddress& remote, const uint8_t* data);
    void handleFragment(const InetAddress& local, const InetAddress& remote, const void* data,
                        unsigned len);
    void handlePacket(const InetAddress& local, const InetAddress& remote, const void* data,
                      unsigned len);
    // Caller holds reassemblyLock_. Null never (evicts at the bound).
    Reassembly* findOrCreateReassembly(uint64_t packetId, uint64_t now);
    // Caller holds reassemblyLock_. When every piece is there: joins them
    // into the head, removes the record and returns the head.
    RefPtr<InboundPacket> takeIfComplete(uint64_t packetId, Reassembly& record);
    void decodeOrQueue(const RefPtr<InboundPacket>& pkt);
    bool relayToRoot(const void* data, unsigned len, const uint64_t* avoid, unsigned n, bool strict);
    void introduce(Address a, Address b);  // caller holds introductionsLock_
    bool transmit(const Packet& packet, bool encrypt, uint64_t nwid);
    // The root asked, or 0 when none could be asked.
    uint64_t sendWhois(Address address, const uint64_t* avoid, unsigned n);
    void requeueSends(std::deque<SendRecord>& left);
    // Transmits the queued records for `destination` (all of them when it
    // is nil); those that still cannot go stay queued.
    void sendQueued(Address destination);
    // Sends the queries whose last attempt found no root.
    void askUnaskedQueries();
    RefPtr<Peer> chooseRelay(const NetworkConfig* config, Address destination, uint64_t now);

    EngineContext& ctx_;

    // Time of the last beacon answer. Unsynchronised in the protocol; a
    // relaxed atomic keeps it race-free, and two threads answering at once
    // only cost one extra answer.
    std::atomic<uint64_t> lastBeaconAnswer_{0};

    mutable Mutex queriesLock_;  // guards queries_
    HashTable<uint64_t, Query> queries_;
    mutable Mutex reassemblyLock_;  // guards reassembly_; before receiveQueueLock_
    HashTable<uint64_t, Reassembly> reassembly_;
    mutable Mutex receiveQueueLock_;  // guards receiveQueue_
    std::deque<RefPtr<InboundPacket>> receiveQueue_;
    mutable Mutex sendQueueLock_;  // guards sendQueue_
    std::deque<SendRecord> sendQueue_;
    mutable Mutex introductionsLock_;  // guards introductions_
    HashTable<Pair, uint64_t> introductions_;
    mutable Mutex contactsLock_;  // guards contacts_
    std::vector<Contact> contacts_;
};

}  // namespace kv

#endif
