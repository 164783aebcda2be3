#ifndef KV_ENGINE_MULTICASTHUB_HPP
#define KV_ENGINE_MULTICASTHUB_HPP

#include <cstdint>
#include <list>
#include <vector>

#include "core/Address.hpp"
#include "core/CertificateOfMembership.hpp"
#include "core/HashTable.hpp"
#include "core/MacAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "core/Mutex.hpp"
#include "wire/Packet.hpp"

namespace kv {

struct EngineContext;

// Protocol values peers rely on.
constexpr unsigned HUB_INITIAL_BUCKETS = 1024;
constexpr uint64_t HUB_MEMBER_QUERY_SPACING_MS = 60000;  // explicit queries per group
constexpr uint64_t HUB_JOB_LIFETIME_MS = 5000;           // queued jobs older than 4,999 ms go
constexpr uint64_t HUB_MEMBER_LIFETIME_MS = 600000;      // unconfirmed members go at this age
constexpr unsigned HUB_MAX_COLLECT = 65535;              // addresses in one member reply
constexpr unsigned HUB_REPLY_LIMIT = 1444;               // a member reply stays one datagram
constexpr unsigned HUB_SHUFFLE_FIXED = 8195;             // members shuffled without the heap

// Our own bounds on what peers can make the hub hold (tuning choices). At
// each bound the newcomer is refused: members and groups already known keep
// being served and expire by age, so the table drains by itself.
constexpr size_t HUB_MAX_GROUPS = 65536;             // new groups from peers refused
constexpr size_t HUB_MAX_MEMBERS_PER_GROUP = 16384;  // new members refused
// Members over all groups: member lists in OP_OK replies name any
// addresses for any group, so the groups times their members is bounded too.
constexpr size_t HUB_MAX_MEMBERS = 1048576;          // new members refused
constexpr size_t HUB_MAX_JOBS_PER_GROUP = 64;        // oldest queued job dropped
// Queued jobs over all groups (each holds two full-size packets, about
// 11.6 KB). At the bound a new send still goes to the members known now,
// but is not queued for members learned later.
constexpr size_t HUB_MAX_QUEUED_JOBS = 4096;

// OP_MULTICAST_FRAME flags.
constexpr uint8_t MULTICAST_FRAME_FLAG_CERT = 0x01;
constexpr uint8_t MULTICAST_FRAME_FLAG_QUERY_LIMIT = 0x02;
constexpr uint8_t MULTICAST_FRAME_FLAG_SOURCE_MAC = 0x04;
// OP_MULTICAST_QUERY flag.
constexpr uint8_t MULTICAST_QUERY_FLAG_CERT = 0x01;

// Which nodes want each multicast group on each network, and delivery of
// local multicast frames to them by unicast. One per engine.
//
// One mutex guards the whole table; every operation holds it throughout
// except where noted. Packets are sent with it held (PacketRouter::sendPacket
// must not call back into the hub). Lock order: hub -> peer directory ->
// engine networks mutex -> a network's mutex; collectMembers looks at the
// networks before it takes the hub's mutex. Time comes in as arguments.
class MulticastHub {
public:
    explicit MulticastHub(EngineContext& ctx);
    ~MulticastHub();
    MulticastHub(const MulticastHub&) = delete;
    MulticastHub& operator=(const MulticastHub&) = delete;

    // A member confirmed now (OP_MULTICAST_SUBSCRIBE). This node's own
    // address is never a member. Pending jobs of the group that have not
    // reached their limit send their frame to a newly learned member.
    void addMember(uint64_t now, uint64_t nwid, const MulticastGroup& group, Address member);
    // n packed 5-byte addresses (an OP_OK member list), each as addMember.
    void addMembers(uint64_t now, uint64_t nwid, const MulticastGroup& group, const uint8_t* addresses5,
                    unsigned n);
    // First matching member removed (ERR_MULTICAST_REFUSED); unknown
    // groups or members are ignored.
    void removeMember(uint64_t nwid, const MulticastGroup& group, Address member);
    void removeMember(uint64_t nwid, const MulticastGroup& group, uint64_t member) {
        removeMember(nwid, group, Address(member));
    }

    // Appends to a reply being built: a 32-bit total of known members, a
    // 16-bit count, then that many 5-byte addresses (this node first when
    // it subscribes, never `querier`, at most `limit` and 65,535, and only
    // while the reply stays within 1,444 bytes). Returns the count; 0 with
    // nothing appended when limit is 0. Throws std::out_of_range when the
    // reply cannot hold the two fields.
    unsigned collectMembers(Address querier, uint64_t nwid, const MulticastGroup& group, Packet& reply,
                            unsigned limit);

    // A multicast frame from a local port. `com` is this node's certificate
    // to include for members that need it, or null. `alwaysSendTo` always
    // receive it first (this node excepted). `sourceMac` is nil unless the
    // frame was bridged. Sends to at most `limit` recipients; when fewer
    // members are known it asks a root and the controller for more and
    // queues the job so members learned in the next 5 s are served too.
    // A packet-building error abandons the send; the table stays whole.
    void sendMulticast(const CertificateOfMembership* com, unsigned limit, uint64_t now, uint64_t nwid,
                       const std::vector<Address>& alwaysSendTo, const MulticastGroup& group,
                       const MacAddress& sourceMac, unsigned etherType, const void* data, unsigned len);

    // Housekeeping: old jobs and unconfirmed members go; empty groups go.
    void expireGroups(uint64_t now);
    void expire(uint64_t now) { expireGroups(now); }

    // For tests and diagnostics.
    size_t groupCount() const;
    size_t memberCount(uint64_t nwid, const MulticastGroup& group) const;
    size_t pendingJobCount(uint64_t nwid, const MulticastGroup& group) const;
    size_t queuedJobCount() const;
    size_t totalMemberCount() const;
    std::vector<Address> members(uint64_t nwid, const MulticastGroup& group) const;

private:
    struct Key {
        uint64_t nwid;
        MulticastGroup group;
        bool operator==(const Key& o) const noexcept { return nwid == o.nwid && group == o.group; }
        uint64_t hashCode() const noexcept {
            return nwid ^ (nwid >> 32) ^ group.mac().toInt() ^ uint64_t(group.adi());
        }
    };
    // One multicast send: the prepared frame (and its variant with this
    // node's certificate) and, while queued, who has had it.
    struct Job {
        uint64_t created = 0;
        uint64_t nwid = 0;
        unsigned limit = 0;
        Packet plain;
        Packet withCert;
        bool hasCert = false;
        std::vector<Address> sentTo;
    };
    struct GroupState {
        uint64_t lastMemberQuery = 0;
        std::list<Job> jobs;            // oldest first
        std::vector<Address> members;   // in order of first learning
        // Member -> last confirmation (ms), so confirming one of many
        // members does not scan the list.
        HashTable<uint64_t, uint64_t> confirmed{8};
    };

    // Caller holds lock_. Null at the group bound when the group is new.
    GroupState* findOrCreate(const Key& key);
    // Callers hold lock_.
    void addMemberLocked(uint64_t now, GroupState& gs, Address member);
    void sendTo(Job& job, Address member, uint64_t now);
    // OP_MULTICAST_QUERY to the best root and the network's controller.
    void queryMembers(uint64_t now, uint64_t nwid, const MulticastGroup& group, unsigned queryLimit);

    EngineContext& ctx_;
    mutable Mutex lock_;  // guards groups_ and everything inside it, and the two counts
    HashTable<Key, GroupState> groups_;
    size_t queuedJobs_ = 0;    // jobs in every group's queue
    size_t totalMembers_ = 0;  // members of every group
};

}  // namespace kv

#endif
