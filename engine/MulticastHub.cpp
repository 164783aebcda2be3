/*
 * Turns one local multicast frame into unicast packets to the nodes known to want its group, and
 * learns who those nodes are. sendMulticast serves the members known now and, when they are fewer
 * than the limit, queues the frame as a job. addMemberLocked later sends that same frame to each
 * newly learned member until the job's limit is reached. collectMembers answers other nodes'
 * questions from the same table. Members age out only in expireGroups, so it has to be called
 * regularly; until then a stale member is still sent to and handed out.
 */
#include "engine/MulticastHub.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {

namespace {

bool containsAddress(const std::vector<Address>& list, Address a) noexcept {
    return std::find(list.begin(), list.end(), a) != list.end();
}

// Age that tolerates a time stamp from the future (the host's clock may
// step back): such an entry counts as fresh.
uint64_t ageOf(uint64_t now, uint64_t then) noexcept { return now > then ? now - then : 0; }

}  // namespace

MulticastHub::MulticastHub(EngineContext& ctx) : ctx_(ctx), groups_(HUB_INITIAL_BUCKETS) {}

MulticastHub::~MulticastHub() = default;

// Looks up before testing the bound, so a full table still serves the groups it holds. A group
// made here may stay empty, for example when the only address offered is refused; expireGroups
// then removes it.
MulticastHub::GroupState* MulticastHub::findOrCreate(const Key& key) {
    if (GroupState* gs = groups_.get(key)) return gs;
    if (groups_.size() >= HUB_MAX_GROUPS) return nullptr;
    return &groups_[key];
}

void MulticastHub::addMember(uint64_t now, uint64_t nwid, const MulticastGroup& group, Address member) {
    Mutex::Lock l(lock_);
    GroupState* gs = findOrCreate(Key{nwid, group});
    if (gs) addMemberLocked(now, *gs, member);
}

// The lock is held over the whole list, so no other operation sees it half added. Each new address
// may send queued frames at once.
void MulticastHub::addMembers(uint64_t now, uint64_t nwid, const MulticastGroup& group, const uint8_t* addresses5,
                              unsigned n) {
    Mutex::Lock l(lock_);
    GroupState* gs = findOrCreate(Key{nwid, group});
    if (!gs) return;
    for (unsigned i = 0; i < n; ++i) addMemberLocked(now, *gs, Address::fromBytes(addresses5 + i * Address::LENGTH));
}

void MulticastHub::addMemberLocked(uint64_t now, GroupState& gs, Address member) {
    if (member == ctx_.identity.address() || !member) return;
    // A known member only has its time refreshed. It gets no queued frames here, because it was in
    // the list or served when those jobs were made or when it was learned.
    if (uint64_t* confirmed = gs.confirmed.get(member.toInt())) {
        *confirmed = now;
        return;
    }
    if (gs.members.size() >= HUB_MAX_MEMBERS_PER_GROUP || totalMembers_ >= HUB_MAX_MEMBERS) return;
    gs.members.push_back(member);
    gs.confirmed.set(member.toInt(), now);
    ++totalMembers_;

    // A new member is offered each waiting job, oldest first. The sentTo check matters because a
    // designated recipient may have had the frame without being a member, and a member may have
    // been removed and learned again.
    for (auto it = gs.jobs.begin(); it != gs.jobs.end();) {
        Job& job = *it;
        if (job.sentTo.size() < job.limit && !containsAddress(job.sentTo, member)) {
            job.sentTo.push_back(member);
            sendTo(job, member, now);
        }
        // Tested even when nothing was sent just now, since sendMulticast can leave a job queued
        // that is already at its limit. The queue's erase and queuedJobs_ must change together.
        if (job.sentTo.size() >= job.limit) {
            it = gs.jobs.erase(it);
            --queuedJobs_;
        } else {
            ++it;
        }
    }
}

void MulticastHub::removeMember(uint64_t nwid, const MulticastGroup& group, Address member) {
    Mutex::Lock l(lock_);
    GroupState* gs = groups_.get(Key{nwid, group});
    if (!gs) return;
    // members and confirmed hold the same addresses, so a successful erase here guarantees that
    // the find below hits. Without this test an unknown member would pass end() to the vector's
    // erase, which is undefined.
    if (!gs->confirmed.erase(member.toInt())) return;
    gs->members.erase(std::find(gs->members.begin(), gs->members.end(), member));
    --totalMembers_;
}

unsigned MulticastHub::collectMembers(Address querier, uint64_t nwid, const MulticastGroup& group, Packet& reply,
                                      unsigned limit) {
    if (limit == 0) return 0;
    // Keeps the number of addresses within the 16-bit count field.
    if (limit > HUB_MAX_COLLECT) limit = HUB_MAX_COLLECT;

    // Both fields are reserved as zero and filled in at the end, when the numbers are known; their
    // offsets are remembered because the reply may already hold other data.
    const unsigned totalAt = reply.size();
    reply.append(uint32_t(0));
    const unsigned countAt = reply.size();
    reply.append(uint16_t(0));

    // The network is looked at before the hub's mutex is taken (lock order).
    unsigned appended = 0;
    unsigned selfCount = 0;
    {
        const RefPtr<Network> network = ctx_.engine->network(nwid);
        if (network && network->isSubscribed(group, true)) {
            ctx_.identity.address().appendTo(reply);
            ++appended;
            selfCount = 1;
        }
    }

    unsigned total = selfCount;
    {
        Mutex::Lock l(lock_);
        const GroupState* gs = groups_.get(Key{nwid, group});
        if (gs && !gs->members.empty()) {
            const unsigned n = unsigned(gs->members.size());
            // The total covers every known member, the querier included, so it can exceed the
            // count of addresses appended.
            total = n + selfCount;
            std::vector<bool> drawn(n, false);
            unsigned drawnCount = 0;
            // Draws members at random without repeats: a slot already drawn moves on to the next
            // free one, wrapping round. With n = 4 and slots 1 and 2 drawn, a draw of 1 gives slot
            // 3.
            while (appended < limit) {
                // The drawnCount test must come before the probe below, which would never end once
                // every slot is drawn. With 5-byte addresses, a reply of 1,439 bytes takes one
                // more and one of 1,440 does not.
                if (drawnCount >= n || reply.size() + Address::LENGTH > HUB_REPLY_LIMIT) break;
                unsigned i = unsigned(uint32_t(ctx_.engine->nextRandom64())) % n;
                while (drawn[i]) i = (i + 1) % n;
                drawn[i] = true;
                ++drawnCount;
                const Address a = gs->members[i];
                // The querier uses up a draw but no place in the reply, which is why drawnCount
                // and appended are counted apart.
                if (a == querier) continue;
                a.appendTo(reply);
                ++appended;
            }
        }
    }

    reply.setAt(totalAt, uint32_t(total));
    reply.setAt(countAt, uint16_t(appended));
    return appended;
}

namespace {

// The OP_MULTICAST_FRAME a job sends, with or without the certificate;
// packet id and destination are filled per recipient. Compressed once here.
void buildFramePacket(Packet& p, Address self, uint64_t nwid, const CertificateOfMembership* com,
                      unsigned queryLimit, const MacAddress& sourceMac, const MulticastGroup& group,
                      unsigned etherType, const void* data, unsigned len) {
    // The optional fields must be appended in the order used below, each exactly when its flag is
    // set. An append that does not fit throws std::out_of_range, which sendMulticast catches.
    p.reset(0, Address(), self, OP_MULTICAST_FRAME);
    p.append(nwid);
    uint8_t flags = 0;
    if (com) flags |= MULTICAST_FRAME_FLAG_CERT;
    if (queryLimit) flags |= MULTICAST_FRAME_FLAG_QUERY_LIMIT;
    if (sourceMac) flags |= MULTICAST_FRAME_FLAG_SOURCE_MAC;
    p.append(flags);
    if (com) com->serialize(p);
    if (queryLimit) p.append(uint32_t(queryLimit));
    if (sourceMac) sourceMac.appendTo(p);
    group.mac().appendTo(p);
    p.append(uint32_t(group.adi()));
    p.append(uint16_t(etherType));
    p.append(data, len);
    p.compressPayload();
}

}  // namespace

// The job's packet is reused for every recipient, so each send overwrites the ID and destination
// in place. The variant with the certificate goes to a member whose peer is unknown or is due one.
void MulticastHub::sendTo(Job& job, Address member, uint64_t now) {
    Packet* p = &job.plain;
    if (job.hasCert) {
        const RefPtr<Peer> peer = ctx_.peerDirectory->getPeer(member.toInt());
        if (!peer || peer->certPushDue(job.nwid, now, true)) p = &job.withCert;
    }
    const uint64_t id = ctx_.engine->nextRandom64();
    uint8_t* idField = p->field(PACKET_IDX_ID, 8);
    // Writes the ID most significant byte first: i = 0 takes bits 56 to 63, i = 7 the lowest
    // eight.
    for (unsigned i = 0; i < 8; ++i) idField[i] = uint8_t(id >> (56 - 8 * i));
    p->setDestination(member);
    ctx_.router->sendPacket(*p, true, job.nwid);
}

void MulticastHub::queryMembers(uint64_t now, uint64_t nwid, const MulticastGroup& group, unsigned queryLimit) {
    // The certificate goes along only on a joined private network where
    // this node holds one.
    RefPtr<NetworkConfig> config;
    if (const RefPtr<Network> network = ctx_.engine->network(nwid)) config = network->configOrNull();
    const CertificateOfMembership* com = config ? config->certificateToPresent() : nullptr;

    // The controller's address is the top 40 bits of the network ID: 0x1122334455667788 gives
    // 0x1122334455. Either target may be null and is then skipped.
    RefPtr<Peer> targets[2] = {ctx_.peerDirectory->selectBestRoot(nullptr, 0, false),
                               ctx_.peerDirectory->getPeer(nwid >> 24)};
    for (const RefPtr<Peer>& target : targets) {
        if (!target) continue;
        const bool withCert = com && target->certPushDue(nwid, now, true);
        Packet q(ctx_.engine->nextRandom64(), target->address(), ctx_.identity.address(), OP_MULTICAST_QUERY);
        q.append(nwid);
        q.append(uint8_t(withCert ? MULTICAST_QUERY_FLAG_CERT : 0));
        group.mac().appendTo(q);
        q.append(uint32_t(group.adi()));
        q.append(uint32_t(queryLimit));
        if (withCert) com->serialize(q);
        ctx_.router->sendPacket(q, true, 0);
    }
}

void MulticastHub::sendMulticast(const CertificateOfMembership* com, unsigned limit, uint64_t now, uint64_t nwid,
                                 const std::vector<Address>& alwaysSendTo, const MulticastGroup& group,
                                 const MacAddress& sourceMac, unsigned etherType, const void* data, unsigned len) {
    const Address self = ctx_.identity.address();
    Mutex::Lock l(lock_);

    // At the group bound the send still happens, from a state that is not
    // kept (so nothing is queued and no query spacing is remembered).
    GroupState transient;
    GroupState* gs = findOrCreate(Key{nwid, group});
    if (!gs) gs = &transient;

    const unsigned n = unsigned(gs->members.size());
    uint32_t fixedOrder[HUB_SHUFFLE_FIXED];
    std::unique_ptr<uint32_t[]> heapOrder;
    uint32_t* order = fixedOrder;
    if (n > HUB_SHUFFLE_FIXED) {
        heapOrder.reset(new uint32_t[n]);
        order = heapOrder.get();
    }
    for (unsigned i = 0; i < n; ++i) order[i] = i;
    // Fisher-Yates shuffle, swapping each position from the last down to 1 with a random one at or
    // below it. For n = 3, i takes 2 and then 1; for n of 0 or 1 the body does not run.
    for (unsigned i = n; i-- > 1;) std::swap(order[i], order[ctx_.engine->nextRandom64() % (i + 1)]);

    auto prepare = [&](Job& job, unsigned queryLimit) {
        job.created = now;
        job.nwid = nwid;
        job.limit = limit;
        buildFramePacket(job.plain, self, nwid, nullptr, queryLimit, sourceMac, group, etherType, data, len);
        if (com) {
            buildFramePacket(job.withCert, self, nwid, com, queryLimit, sourceMac, group, etherType, data, len);
            job.hasCert = true;
        }
    };
    // The designated recipients first, then known members in random order.
    auto sendToKnown = [&](Job& job) {
        // The limit covers designated recipients too, so a long list of them can leave no room for
        // ordinary members.
        for (const Address a : alwaysSendTo) {
            if (job.sentTo.size() >= limit) break;
            if (a == self) continue;
            job.sentTo.push_back(a);
            sendTo(job, a, now);
        }
        for (unsigned i = 0; i < n && job.sentTo.size() < limit; ++i) {
            const Address a = gs->members[order[i]];
            if (containsAddress(alwaysSendTo, a)) continue;
            job.sentTo.push_back(a);
            sendTo(job, a, now);
        }
    };

    try {
        // Enough members are known, so the job lives only for this call and is never queued. A
        // limit of 0 also ends here, with nothing sent.
        if (n >= limit) {
            Job job;
            prepare(job, 1);
            sendToKnown(job);
            return;
        }

        // Cannot wrap, as n < limit here. With limit 32 and n = 10 it is 23, which travels either
        // in a separate query or inside the frame, not both: a query sent now sets it to 0, and
        // the frame then omits the field.
        unsigned queryLimit = limit - n + 1;
        // With no members known, every frame triggers a query, whatever the spacing.
        if (n == 0 || ageOf(now, gs->lastMemberQuery) >= HUB_MEMBER_QUERY_SPACING_MS) {
            gs->lastMemberQuery = now;
            queryMembers(now, nwid, group, queryLimit);
            queryLimit = 0;
        }

        // Built aside and spliced in, so a frame that does not fit leaves
        // the queue as it was.
        std::list<Job> fresh(1);
        Job& job = fresh.front();
        prepare(job, queryLimit);
        if (gs != &transient) {
            // Dropping the group's oldest job first also frees a place under the overall bound
            // tested next.
            if (gs->jobs.size() >= HUB_MAX_JOBS_PER_GROUP) {
                gs->jobs.pop_front();
                --queuedJobs_;
            }
            if (queuedJobs_ < HUB_MAX_QUEUED_JOBS) {
                // Splicing moves the list node without copying it, so the job reference stays
                // valid for sendToKnown below, and the recipients it records are those of the
                // queued job.
                gs->jobs.splice(gs->jobs.end(), fresh);
                ++queuedJobs_;
            }
        }
        sendToKnown(job);
    } catch (const std::out_of_range&) {
        // The frame does not fit a packet: this send is abandoned.
    }
}

void MulticastHub::expireGroups(uint64_t now) {
    Mutex::Lock l(lock_);
    HashTable<Key, GroupState>::Iterator it(groups_);
    Key* k;
    GroupState* gs;
    std::vector<Key> empty;
    while (it.next(k, gs)) {
        const size_t jobsBefore = gs->jobs.size();
        // Jobs go before members are checked, so a group that loses both in this pass is removed
        // in it.
        gs->jobs.remove_if([&](const Job& j) {
            return ageOf(now, j.created) >= HUB_JOB_LIFETIME_MS || j.sentTo.size() >= j.limit;
        });
        queuedJobs_ -= jobsBefore - gs->jobs.size();
        size_t kept = 0;
        // Compacts in place and keeps the order: kept never passes the read position, so no unread
        // member is overwritten.
        for (const Address a : gs->members) {
            const uint64_t* confirmed = gs->confirmed.get(a.toInt());
            if (confirmed && ageOf(now, *confirmed) < HUB_MEMBER_LIFETIME_MS) {
                gs->members[kept++] = a;
            } else {
                gs->confirmed.erase(a.toInt());
                --totalMembers_;
            }
        }
        gs->members.resize(kept);
        if (gs->members.empty()) {
            // Swapping with an empty vector gives back the storage, which resize keeps.
            std::vector<Address>().swap(gs->members);
            if (gs->jobs.empty()) empty.push_back(*k);
        }
    }
    // Groups are erased only after the walk, so the table does not change under its iterator. They
    // hold no jobs or members by now, so neither total needs adjusting.
    for (const Key& key : empty) groups_.erase(key);
}

size_t MulticastHub::groupCount() const {
    Mutex::Lock l(lock_);
    return groups_.size();
}

size_t MulticastHub::memberCount(uint64_t nwid, const MulticastGroup& group) const {
    Mutex::Lock l(lock_);
    const GroupState* gs = groups_.get(Key{nwid, group});
    return gs ? gs->members.size() : 0;
}

// Can include jobs already at their limit, which stay queued until a new member arrives or
// expireGroups runs.
size_t MulticastHub::pendingJobCount(uint64_t nwid, const MulticastGroup& group) const {
    Mutex::Lock l(lock_);
    const GroupState* gs = groups_.get(Key{nwid, group});
    return gs ? gs->jobs.size() : 0;
}

size_t MulticastHub::totalMemberCount() const {
    Mutex::Lock l(lock_);
    return totalMembers_;
}

size_t MulticastHub::queuedJobCount() const {
    Mutex::Lock l(lock_);
    return queuedJobs_;
}

// Returns a copy, since the list may change as soon as the lock is released.
std::vector<Address> MulticastHub::members(uint64_t nwid, const MulticastGroup& group) const {
    Mutex::Lock l(lock_);
    std::vector<Address> out;
    if (const GroupState* gs = groups_.get(Key{nwid, group})) out = gs->members;
    return out;
}

}  // namespace kv
