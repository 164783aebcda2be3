#include "engine/PacketRouter.hpp"

#include <algorithm>

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Path.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

// Receive side: classification, beacons, fragments, reassembly, relaying
// and introductions. The send side, queries and timers are in
// PacketRouterSend.cpp; local frames in LocalFramePath.cpp.
//
// Lock order inside the router: reassemblyLock_ -> receiveQueueLock_;
// introductionsLock_ -> peer directory -> path locks. No router lock is
// held while a packet is decoded or a queued packet transmitted, so a
// decode that leads back into the router (an OP_OK to OP_WHOIS calling
// retryPendingFor, a handler calling sendPacket) cannot block on itself.

namespace kv {

PacketRouter::PacketRouter(EngineContext& ctx)
    : ctx_(ctx), queries_(32), reassembly_(32), introductions_(8) {}

// Defined here because contacts_ holds RefPtr<Peer> and the header only forward-declares Peer.
PacketRouter::~PacketRouter() = default;

void PacketRouter::handleDatagram(const InetAddress& local, const InetAddress& remote, const void* data,
                                  unsigned len) noexcept {
    try {
        // The handlers read header fields at fixed offsets without checking the length themselves,
        // so they depend on the classification to turn away datagrams that are too short.
        switch (classifyDatagram(data, len)) {
            case DATAGRAM_LAN_BEACON:
                handleBeacon(local, remote, static_cast<const uint8_t*>(data));
                break;
            case DATAGRAM_FRAGMENT:
                handleFragment(local, remote, data, len);
                break;
            case DATAGRAM_PACKET:
                handlePacket(local, remote, data, len);
                break;
            default:
                ctx_.engine->reportEvent(EngineEvent::TRACE, "dropped datagram: too short or of no known kind");
                break;
        }
    } catch (...) {
        // Malformed input or a failing component: the datagram is dropped.
        ctx_.engine->reportEvent(EngineEvent::TRACE, "dropped datagram: malformed");
    }
}

void PacketRouter::handleBeacon(const InetAddress& local, const InetAddress& remote, const uint8_t* data) {
    const Address announced = Address::fromBytes(data + 8);
    // A node can hear its own beacon, which needs no answer.
    if (announced == ctx_.identity.address()) return;
    const RefPtr<Peer> peer = ctx_.peerDirectory->getPeer(announced.toInt());
    if (!peer) return;
    const uint64_t now = ctx_.engine->now();
    // One answer per spacing for all beacons; the exchange makes sure two
    // threads cannot both answer.
    uint64_t last = lastBeaconAnswer_.load(std::memory_order_relaxed);
    if (now - last < ROUTER_BEACON_ANSWER_SPACING_MS) return;
    if (!lastBeaconAnswer_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    Packet nop(ctx_.engine->nextRandom64(), peer->address(), ctx_.identity.address(), OP_NOP);
    // Sealed by hand because the answer does not pass through sendPacket: it goes straight back to
    // the address the beacon came from, whatever the peer's best path is.
    nop.seal(peer->key(), false);
    ctx_.engine->sendWirePacket(local, remote, nop.data(), nop.size(), 0);
}

// Returns false when no root can be chosen or the send fails. The relay handlers ignore the
// result, so the data is then simply lost. The avoid list holds n addresses and may be null when n
// is 0.
bool PacketRouter::relayToRoot(const void* data, unsigned len, const uint64_t* avoid, unsigned n, bool strict) {
    const RefPtr<Peer> root = ctx_.peerDirectory->selectBestRoot(avoid, n, strict);
    if (!root) return false;
    return root->sendOnBestPath(ctx_, data, len, ctx_.engine->now());
}

void PacketRouter::handleFragment(const InetAddress&, const InetAddress&, const void* data, unsigned len) {
    Packet::Fragment fragment(data, len);
    const Address destination = fragment.destination();
    const uint64_t now = ctx_.engine->now();

    if (destination != ctx_.identity.address()) {
        if (fragment.hops() > ROUTER_MAX_RELAY_HOPS) {
            ctx_.engine->reportEvent(EngineEvent::TRACE, "dropped fragment: relayed too many times");
            return;
        }
        fragment.incrementHops();
        const RefPtr<Peer> peer = ctx_.peerDirectory->getPeer(destination.toInt());
        if ((peer && peer->sendOnBestPath(ctx_, fragment.data(), fragment.size(), now)) ||
            relayToRoot(fragment.data(), fragment.size(), nullptr, 0, false))
            countUp(ctx_.counters.relayedPackets);
        return;
    }

    const unsigned n = fragment.fragmentNumber();
    const unsigned total = fragment.totalFragments();
    if (n < 1 || n > FRAGMENT_MAX_TOTAL - 1 || total < 2 || total > FRAGMENT_MAX_TOTAL) {
        ctx_.engine->reportEvent(EngineEvent::TRACE, "dropped fragment: bad fragment number or count");
        return;
    }

    RefPtr<InboundPacket> complete;
    {
        Mutex::Lock l(reassemblyLock_);
        Reassembly* record = findOrCreateReassembly(fragment.packetId(), now);
        if (!record) return;
        if (record->haveMask & (1u << n)) return;  // duplicate
        record->fragments[n - 1] = fragment;
        record->total = total;
        record->haveMask |= 1u << n;
        if (record->head) complete = takeIfComplete(fragment.packetId(), *record);
    }
    if (complete) decodeOrQueue(complete);
}

// The returned pointer leads into the table, so it is good only under reassemblyLock_ and until
// the record is erased or the table changes.
PacketRouter::Reassembly* PacketRouter::findOrCreateReassembly(uint64_t packetId, uint64_t now) {
    if (Reassembly* r = reassembly_.get(packetId)) return r;
    if (reassembly_.size() >= ROUTER_MAX_REASSEMBLY) {
        // Evict the oldest incomplete packet: a flood of stray pieces then
        // costs the oldest partial packets, not every new one.
        HashTable<uint64_t, Reassembly>::Iterator it(reassembly_);
        uint64_t* k;
        Reassembly* v;
        uint64_t oldestKey = 0, oldest = ~uint64_t(0);
        while (it.next(k, v)) {
            // Using <= against the largest possible start value means that any record sets
            // oldestKey, so the erase below always has a real key. Among equally old records the
            // last one visited goes.
            if (v->created <= oldest) {
                oldest = v->created;
                oldestKey = *k;
            }
        }
        reassembly_.erase(oldestKey);
    }
    Reassembly& r = reassembly_[packetId];
    r.created = now;
    return &r;
}

// Bit 0 of haveMask is the head and bit i is piece i. For a total of 3 the mask must be (1 << 3) -
// 1 = 7; a head with pieces 1 and 3 gives 11 and stays incomplete.
RefPtr<InboundPacket> PacketRouter::takeIfComplete(uint64_t packetId, Reassembly& record) {
    // Every piece from 0 to total - 1, and nothing else: a count of set bits
    // alone would accept a head with a stray piece numbered past the total
    // and join a packet with a hole in it.
    if (record.total == 0 || record.haveMask != (1u << record.total) - 1) return RefPtr<InboundPacket>();
    // Everything needed is copied out before the erase, because record refers to the entry being
    // removed and must not be touched afterwards, here or in the caller.
    RefPtr<InboundPacket> head = record.head;
    Packet::Fragment pieces[FRAGMENT_MAX_TOTAL - 1];
    const unsigned total = record.total;
    for (unsigned i = 1; i < total; ++i) pieces[i - 1] = record.fragments[i - 1];
    reassembly_.erase(packetId);
    // Joined by number, not by arrival. The record is already gone, so if an append throws,
    // nothing of the packet stays in the table.
    for (unsigned i = 1; i < total; ++i) head->packet.appendFragment(pieces[i - 1]);
    return head;
}

void PacketRouter::handlePacket(const InetAddress& local, const InetAddress& remote, const void* data,
                                unsigned len) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const Address source = Address::fromBytes(bytes + PACKET_IDX_SOURCE);
    const Address destination = Address::fromBytes(bytes + PACKET_IDX_DEST);
    const Address self = ctx_.identity.address();
    if (source == self) {
        ctx_.engine->reportEvent(EngineEvent::TRACE, "dropped packet: claims to come from this node");
        return;
    }
    const uint64_t now = ctx_.engine->now();

    if (destination == self) {
        RefPtr<InboundPacket> pkt(new InboundPacket(data, len, now, local, remote));
        if (!pkt->packet.isFragmented()) {
            decodeOrQueue(pkt);
            return;
        }
        RefPtr<InboundPacket> complete;
        {
            Mutex::Lock l(reassemblyLock_);
            Reassembly* record = findOrCreateReassembly(pkt->packet.packetId(), now);
            if (!record || record->head) return;  // duplicate head
            record->head = pkt;
            record->haveMask |= 1u;
            complete = takeIfComplete(pkt->packet.packetId(), *record);
        }
        if (complete) decodeOrQueue(complete);
        return;
    }

    // Relayed: copied once, hop count changed in place, never unsealed or
    // re-fragmented.
    Packet relayed(data, len);
    if (relayed.hops() > ROUTER_MAX_RELAY_HOPS) {
        ctx_.engine->reportEvent(EngineEvent::TRACE, "dropped packet: relayed too many times");
        return;
    }
    relayed.incrementHops();
    const RefPtr<Peer> peer = ctx_.peerDirectory->getPeer(destination.toInt());
    if (peer && peer->sendOnBestPath(ctx_, relayed.data(), relayed.size(), now)) {
        countUp(ctx_.counters.relayedPackets);
        Mutex::Lock l(introductionsLock_);
        const Pair pair{std::min(source.toInt(), destination.toInt()), std::max(source.toInt(), destination.toInt())};
        uint64_t* last = introductions_.get(pair);
        if (!last) {
            // At the bound new pairs are simply not introduced.
            if (introductions_.size() >= ROUTER_MAX_INTRODUCTIONS) return;
            last = &introductions_.set(pair, 0);
        }
        if (now - *last > ROUTER_INTRODUCTION_SPACING_MS - 1) {
            *last = now;
            introduce(source, destination);
        }
        return;
    }
    const uint64_t avoid = source.toInt();
    if (relayToRoot(relayed.data(), relayed.size(), &avoid, 1, true)) countUp(ctx_.counters.relayedPackets);
}

void PacketRouter::decodeOrQueue(const RefPtr<InboundPacket>& pkt) {
    if (pkt->decode(ctx_, false)) return;
    Mutex::Lock l(receiveQueueLock_);
    // At the bound the oldest waiting packet goes: it is the nearest to
    // expiry anyway.
    if (receiveQueue_.size() >= ROUTER_MAX_RECEIVE_QUEUE) {
        receiveQueue_.pop_front();
        ctx_.counters.noteDrop(DROP_UNKNOWN_PEER);
    }
    receiveQueue_.push_back(pkt);
}

// Tells each of two peers where the other is currently reachable, so they can try direct contact.
// IPv6 is used when both have an active IPv6 address, otherwise IPv4 when both have that; an
// IPv6-only and an IPv4-only peer are not introduced.
void PacketRouter::introduce(Address a, Address b) {
    const Address self = ctx_.identity.address();
    if (a == self || b == self) return;
    const RefPtr<Peer> pa = ctx_.peerDirectory->getPeer(a.toInt());
    const RefPtr<Peer> pb = ctx_.peerDirectory->getPeer(b.toInt());
    if (!pa || !pb) return;
    const uint64_t now = ctx_.engine->now();
    InetAddress a4, a6, b4, b6;
    pa->newestActiveAddresses(now, a4, a6);
    pb->newestActiveAddresses(now, b4, b6);
    InetAddress atA, atB;
    if (a6 && b6) {
        atA = a6;
        atB = b6;
    } else if (a4 && b4) {
        atA = a4;
        atB = b4;
    } else {
        return;
    }
    // Addresses of different scope, such as a private one and a global one, are no use to each
    // other. The pair is given up here, with no second try over IPv4.
    if (atA.addressScope() != atB.addressScope()) return;

    // The address passed in belongs to other, not to the recipient, which is why pa is told atB.
    // The packet is sealed and sent directly, without sendPacket's queue, so a failed send is not
    // retried here.
    auto tell = [&](const RefPtr<Peer>& recipient, const RefPtr<Peer>& other, const InetAddress& at) {
        Packet p(ctx_.engine->nextRandom64(), recipient->address(), self, OP_INTRODUCE);
        p.append(uint8_t(0));
        other->address().appendTo(p);
        p.append(uint16_t(at.port()));
        p.append(uint8_t(at.ipLength()));
        p.append(at.ipBytes(), at.ipLength());
        p.seal(recipient->key(), true);
        recipient->sendOnBestPath(ctx_, p.data(), p.size(), now);
    };
    // A random bit picks who is told first, so neither end regularly gets a head start.
    if (ctx_.engine->nextRandom64() & 1) {
        tell(pa, pb, atB);
        tell(pb, pa, atA);
    } else {
        tell(pb, pa, atA);
        tell(pa, pb, atB);
    }
}

// Like the four counters below, takes the table's own lock for the read; the number may be out of
// date as soon as it is returned.
size_t PacketRouter::sendQueueSize() const {
    Mutex::Lock l(sendQueueLock_);
    return sendQueue_.size();
}
size_t PacketRouter::receiveQueueSize() const {
    Mutex::Lock l(receiveQueueLock_);
    return receiveQueue_.size();
}
size_t PacketRouter::pendingQueryCount() const {
    Mutex::Lock l(queriesLock_);
    return queries_.size();
}
size_t PacketRouter::reassemblyCount() const {
    Mutex::Lock l(reassemblyLock_);
    return reassembly_.size();
}
size_t PacketRouter::contactCount() const {
    Mutex::Lock l(contactsLock_);
    return contacts_.size();
}

}  // namespace kv
