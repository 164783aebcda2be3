/*
 * Keeps the state this node holds about one remote peer: its physical paths, membership
 * certificates, time stamps and the shared key. Received packets pass through noteReceived, which
 * refreshes known paths, learns new ones and probes the rest with hellos; sending then picks from
 * paths_, which sortPaths keeps with the preferred path first. The path lock guards the paths and
 * both certificate tables. learnPath, sortPaths, bestPath, bestPathOfFamily and findPath do not
 * take it, so their caller must already hold it. Certificate checks and calls that take the
 * networks' locks run outside it. serialize and restore must agree field by field.
 */
#include "engine/Peer.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/Utils.hpp"
#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/PeerDirectory.hpp"
#include "wire/MemberRevocations.hpp"
#include "engine/RecursionGuard.hpp"
#include "engine/World.hpp"
#include "vnet/Network.hpp"
#include "wire/Packet.hpp"

namespace kv {

namespace {

// OP_DIRECT_PATHS packets take entries while length + 24 <= 5,775.
constexpr unsigned DIRECT_PATHS_PACKET_LIMIT = 5775 - 24;

// Our bound on the certificates one peer may store: a node can sign
// certificates for any number of networks it controls itself, so without
// a bound one peer could grow this table without end. At the bound
// certificates for further networks are refused (the peer only hurts
// itself); entries for networks already held are still replaced.
constexpr size_t PEER_MAX_MEMBER_CERTS = 256;

// The sort key packs four criteria into one integer, so a plain comparison ranks them: bit 63
// active, bits 52 to 62 scope, bit 51 IPv6, bits 0 to 50 last receive. A higher field outweighs
// all the fields below it together.
constexpr uint64_t SORT_KEY_ACTIVE = uint64_t(1) << 63;
constexpr unsigned SORT_KEY_SCOPE_SHIFT = 52;
constexpr uint64_t SORT_KEY_IPV6 = uint64_t(1) << 51;
constexpr uint64_t SORT_KEY_TIME_MASK = SORT_KEY_IPV6 - 1;

// Larger is better. An active IPv4 path of scope value 1 received at 5000 gets 2^63 + 2^52 + 5000,
// which beats an inactive path of any scope. With activity and scope equal, IPv6 beats IPv4 even
// when the IPv4 path was heard from later; the receive time only settles what is left.
uint64_t sortKey(const Path& p, uint64_t now) noexcept {
    uint64_t k = p.active(now) ? SORT_KEY_ACTIVE : 0;
    k |= (uint64_t(p.addressScope) & 0x7ff) << SORT_KEY_SCOPE_SHIFT;
    if (p.address.isV6()) k |= SORT_KEY_IPV6;
    // The mask keeps the time inside its 51 bits; a larger value would otherwise spill into the
    // IPv6 and scope bits and change the ranking.
    return k | (p.lastReceive & SORT_KEY_TIME_MASK);
}

}  // namespace

// Derives the shared key from both identities. A Peer therefore cannot exist without a usable key,
// and callers, restore among them, must expect the constructor to throw.
Peer::Peer(const Identity& self, const Identity& peerIdentity)
    : identity_(peerIdentity), memberCerts_(4), certPushTimes_(4) {
    if (!self.agree(peerIdentity, key_, sizeof(key_))) {
        // The destructor does not run for an object whose constructor throws, so whatever agree
        // left in key_ has to be wiped here.
        Utils::wipe(key_, sizeof(key_));
        throw std::runtime_error("new peer identity key agreement failed");
    }
}

Peer::~Peer() { Utils::wipe(key_, sizeof(key_)); }

// The four parts are stored separately with relaxed order, so a concurrent reader may see a mix of
// old and new parts. Each value is cut to 16 bits, the width serialize writes.
void Peer::setRemoteVersion(unsigned protocol, unsigned major, unsigned minor, unsigned rev) noexcept {
    versions_[0].store(uint16_t(protocol), std::memory_order_relaxed);
    versions_[1].store(uint16_t(major), std::memory_order_relaxed);
    versions_[2].store(uint16_t(minor), std::memory_order_relaxed);
    versions_[3].store(uint16_t(rev), std::memory_order_relaxed);
}

// Averages the new sample with the stored value, so older samples fade by half each time: 40
// stored and 60 measured give 50. A stored 0 means no sample yet and a value above 9999 is treated
// as an outlier; both are replaced outright, so 12000 followed by 80 gives 80 and not 6040.
void Peer::addLatencySample(uint64_t sampleMs) noexcept {
    uint32_t sample = uint32_t(sampleMs);
    if (sample > 65535) sample = 65535;
    const uint32_t old = latency_.load(std::memory_order_relaxed);
    latency_.store((old == 0 || old > 9999) ? sample : uint32_t((uint64_t(old) + sample) / 2),
                   std::memory_order_relaxed);
}

// Called for a received packet with the address pair it came over. The decisions and time stamps
// are made under the path lock, while the follow-up work that may take other locks waits until the
// lock is released. The caller must hold its own reference to this peer, because temporary RefPtrs
// to it are created and dropped below.
void Peer::noteReceived(EngineContext& ctx, const InetAddress& local, const InetAddress& remote, unsigned hops,
                        Opcode opcode) {
    const uint64_t now = ctx.engine->now();
    bool announce = false;
    bool newPath = false;
    {
        Mutex::Lock l(pathLock_);
        put(lastReceiveTime_, now);
        if (opcode == OP_FRAME || opcode == OP_EXT_FRAME)
            put(lastUnicastFrame_, now);
        else if (opcode == OP_MULTICAST_FRAME)
            put(lastMulticastFrame_, now);
        const uint64_t sinceAnnounce = now - get(lastGroupAnnounce_);
        // Loaded first so that the usual packet does no read-modify-write.
        const bool mayBeLost = groupsMayBeLost_.load(std::memory_order_relaxed) &&
                               groupsMayBeLost_.exchange(false, std::memory_order_relaxed);
        // Two limits apply: the ordinary spacing, and a separate one used when the groups may have
        // been lost.
        if (sinceAnnounce >= PEER_GROUP_ANNOUNCE_SPACING ||
            (mayBeLost && sinceAnnounce >= PEER_GROUP_REANNOUNCE_SPACING)) {
            // Stamped while the lock is still held, so of two threads receiving at once only one
            // goes on to announce.
            put(lastGroupAnnounce_, now);
            announce = true;
        }
        // Only a packet that took no hops shows that the address pair reaches the peer directly; a
        // relayed one says nothing about a path.
        if (hops == 0) {
            Path* known = findPath(local, remote);
            if (known) {
                known->lastReceive = now;
                // A known path can exist before any hello was exchanged, as after restore, which
                // clears the flag. Hellos are then sent on received traffic, sharing one spacing
                // timer with the unknown-path case below.
                if (!helloExchanged_.load(std::memory_order_relaxed) &&
                    now - get(lastUnknownPathHello_) >= PEER_UNKNOWN_PATH_HELLO_SPACING) {
                    put(lastUnknownPathHello_, now);
                    sendHello(ctx, local, remote, now, 0);
                }
            } else if (opcode == OP_OK) {
                // An unknown address pair becomes a path only through an OP_OK. Other opcodes
                // merely cause a hello to that pair, whose answer can then bring the path in.
                learnPath(local, remote, now);
                // Sorting at once gives the new path its proper rank; otherwise it would sit in
                // whatever slot learnPath used until the next periodic sort.
                sortPaths(now);
                newPath = true;
            } else if (now - get(lastUnknownPathHello_) >= PEER_UNKNOWN_PATH_HELLO_SPACING) {
                put(lastUnknownPathHello_, now);
                sendHello(ctx, local, remote, now, 0);
            }
        }
    }
    // Checked after the path lock is let go: the relay lookup takes the
    // networks' locks.
    if (!ctx.engine->isOnline() && ctx.peerDirectory->isRootOrRelay(address().toInt()))
        ctx.engine->noteUpstreamAnswer();
    // What waited for a way to this peer goes at once, not at the retry.
    if (newPath && ctx.router) ctx.router->sendWaitingFor(RefPtr<Peer>(this));
    if (announce) {
        // Announcing takes the networks' locks, so it runs after the path
        // lock is released.
        const RefPtr<Peer> self(this);
        for (const RefPtr<Network>& n : ctx.engine->networksSnapshot()) n->tryAnnounceTo(self);
    }
}

// Adds a path or, when the table is full, overwrites one. The caller has checked with findPath
// that the pair is not present, since nothing here looks for duplicates, and must sort afterwards.
void Peer::learnPath(const InetAddress& local, const InetAddress& remote, uint64_t now) {
    unsigned slot;
    if (pathCount_ < PEER_MAX_PATHS) {
        slot = pathCount_++;
    } else {
        // The oldest receive goes; on a tie the later slot.
        slot = PEER_MAX_PATHS - 1;
        // Walks from the second-last slot down to 0 and moves only on a strictly older receive.
        // With receives 50, 20, 20, 90 it goes from slot 3 to slot 2 and stays there, because slot
        // 1 is equal and not older.
        for (unsigned i = PEER_MAX_PATHS - 1; i-- > 0;)
            if (paths_[i].lastReceive < paths_[slot].lastReceive) slot = i;
    }
    paths_[slot] = Path(local, remote);
    paths_[slot].lastReceive = now;
}

// Reorders paths_ in place, so any Path pointer taken earlier may afterwards refer to a different
// path.
void Peer::sortPaths(uint64_t now) {
    put(lastPathSort_, now);
    uint64_t keys[PEER_MAX_PATHS];
    // Keys are computed once against a single now, so a path cannot change from active to inactive
    // halfway through the sort.
    for (unsigned i = 0; i < pathCount_; ++i) keys[i] = sortKey(paths_[i], now);
    // Insertion sort, descending: at most four entries.
    for (unsigned i = 1; i < pathCount_; ++i) {
        // Keys and paths are swapped together to stay aligned. The strict comparison leaves paths
        // with equal keys in their previous order.
        for (unsigned j = i; j > 0 && keys[j - 1] < keys[j]; --j) {
            std::swap(keys[j - 1], keys[j]);
            std::swap(paths_[j - 1], paths_[j]);
        }
    }
}

// Returns the first path in sort order, or null when none is active. The pointer refers into
// paths_, so it is good only while the lock is held and until the next sort, learn or prune.
Path* Peer::bestPath(uint64_t now) {
    if (pathCount_ == 0) return nullptr;
    if (now - get(lastPathSort_) >= PEER_PATH_SORT_INTERVAL) sortPaths(now);
    if (paths_[0].active(now)) return &paths_[0];
    // The front path may have gone quiet since the last sort. Active paths sort ahead of inactive
    // ones, so if the front is still inactive after this, no path is active.
    sortPaths(now);
    return paths_[0].active(now) ? &paths_[0] : nullptr;
}

// Like bestPath, but limited to one address family. Entries are scanned in sort order, so the
// first active match is the preferred one of that family.
Path* Peer::bestPathOfFamily(uint64_t now, int family) {
    if (now - get(lastPathSort_) >= PEER_PATH_SORT_INTERVAL) sortPaths(now);
    for (int round = 0; round < 2; ++round) {
        for (unsigned i = 0; i < pathCount_; ++i)
            if (paths_[i].active(now) && paths_[i].address.family() == family) return &paths_[i];
        sortPaths(now);
    }
    return nullptr;
}

bool Peer::sendOnBestPath(EngineContext& ctx, const void* data, unsigned len, uint64_t now) {
    return sendOnCopyOfBestPath(now, [&](Path& p) { return p.sendDatagram(ctx, data, len, now); });
}

// Finds the path again by its address pair, because slots move or get overwritten while the lock
// is not held. If the path has since gone, the send time is simply not recorded.
void Peer::noteSent(const Path& sentOn, uint64_t now) {
    Mutex::Lock l(pathLock_);
    if (Path* p = findPath(sentOn.localAddress, sentOn.address)) p->lastSend = now;
}

// Both ends must match: the same remote address reached from two local addresses counts as two
// paths.
Path* Peer::findPath(const InetAddress& local, const InetAddress& remote) {
    for (unsigned i = 0; i < pathCount_; ++i)
        if (paths_[i].address == remote && paths_[i].localAddress == local) return &paths_[i];
    return nullptr;
}

// Builds and sends a hello to an explicit address pair, which need not be a known path. It neither
// takes the path lock nor touches lastSend, so it can run with the lock held, and a caller using a
// stored path updates lastSend itself.
void Peer::sendHello(EngineContext& ctx, const InetAddress& local, const InetAddress& remote, uint64_t now,
                     unsigned ttl) {
    auto p = std::make_unique<Packet>(ctx.engine->nextRandom64(), address(), ctx.identity.address(), OP_HELLO);
    p->append(PROTOCOL_VERSION);
    p->append(NODE_VERSION_MAJOR);
    p->append(NODE_VERSION_MINOR);
    p->append(NODE_VERSION_REVISION);
    p->append(now);
    ctx.identity.serialize(*p, false);
    remote.serialize(*p);
    const PeerDirectory* dir = ctx.peerDirectory;
    // Without a peer directory both world fields are sent as 0, which keeps the packet layout the
    // same.
    p->append(dir ? dir->worldId() : uint64_t(0));
    p->append(dir ? dir->worldTimestamp() : uint64_t(0));
    p->seal(key_, false);
    if (ctx.recursionGuard) ctx.recursionGuard->record(p->data(), p->size());
    ctx.engine->sendWirePacket(local, remote, p->data(), p->size(), ttl);
}

// Sends four bare bytes instead of a wire packet. It goes straight to the engine, not through
// Path::sendDatagram, so the caller has to set lastSend.
void Peer::sendKeepAliveDatagram(EngineContext& ctx, const Path& p, uint64_t now) {
    const uint32_t step = uint32_t((now * 0x9E3779B1ULL) >> 1);
    // fetch_add returns the value before the addition, so step is added again to get the sum this
    // call stored. Concurrent callers each work from their own sum without a lock.
    const uint32_t value = ctx.keepAliveValue.fetch_add(step, std::memory_order_relaxed) + step;
    ctx.engine->sendWirePacket(p.localAddress, p.address, &value, sizeof(value), 0);
}

// Sends at most one thing on the best path: a hello if the peer has been silent too long,
// otherwise a small datagram if we have. A family of 0 means any. The result tells whether an
// active path exists, not whether something was sent.
bool Peer::keepAlive(EngineContext& ctx, uint64_t now, int family) {
    Mutex::Lock l(pathLock_);
    Path* p = family ? bestPathOfFamily(now, family) : bestPath(now);
    if (!p) return false;
    if (now - p->lastReceive >= PEER_KEEPALIVE_HELLO_AFTER) {
        sendHello(ctx, p->localAddress, p->address, now, 0);
        p->lastSend = now;
    } else if (now - p->lastSend >= PEER_KEEPALIVE_DATAGRAM_AFTER && p->address.isV4() &&
               (p->addressScope == IP_SCOPE_QUASI_PRIVATE || p->addressScope == IP_SCOPE_GLOBAL)) {
        // Only NATed IPv4 mappings need refreshing between real traffic.
        sendKeepAliveDatagram(ctx, *p, now);
        p->lastSend = now;
    }
    return true;
}

// Removes the paths of one scope and closes the gaps, keeping the order of the rest. It returns
// true if at least one was removed.
bool Peer::dropPathsInScope(EngineContext& ctx, AddressScope scope, uint64_t now) {
    Mutex::Lock l(pathLock_);
    unsigned kept = 0;
    bool removed = false;
    for (unsigned i = 0; i < pathCount_; ++i) {
        if (paths_[i].addressScope == scope) {
            // The hello goes out before the entry is overwritten, since the address pair is lost
            // afterwards. An answer lets noteReceived learn the path anew.
            sendHello(ctx, paths_[i].localAddress, paths_[i].address, now, 0);
            removed = true;
        } else {
            if (kept != i) paths_[kept] = paths_[i];
            ++kept;
        }
    }
    for (unsigned i = kept; i < pathCount_; ++i) paths_[i] = Path();
    pathCount_ = kept;
    sortPaths(now);
    return removed;
}

// Chooses purely by latest receive, unlike the sort order, which puts scope first. An output is
// written only when an active path of its family exists, so the caller must set both beforehand.
void Peer::newestActiveAddresses(uint64_t now, InetAddress& v4, InetAddress& v6) const {
    Mutex::Lock l(pathLock_);
    const Path* best4 = nullptr;
    const Path* best6 = nullptr;
    for (unsigned i = 0; i < pathCount_; ++i) {
        const Path& p = paths_[i];
        // The test for 0 matters while the clock is still small: at now = 1000, a path never heard
        // from would pass active, as 1000 - 0 is below the alive window.
        if (p.lastReceive == 0 || !p.active(now)) continue;
        if (p.address.isV4()) {
            if (!best4 || p.lastReceive >= best4->lastReceive) best4 = &p;
        } else if (p.address.isV6()) {
            if (!best6 || p.lastReceive >= best6->lastReceive) best6 = &p;
        }
    }
    if (best4) v4 = best4->address;
    if (best6) v6 = best6->address;
}

// Tells the peer this node's own addresses, split over as many packets as needed. A forced call
// skips the spacing check but still restarts the interval. The lock stays held throughout because
// target may point into paths_.
void Peer::announceDirectPaths(EngineContext& ctx, const Path& path, uint64_t now, bool force) {
    Mutex::Lock l(pathLock_);
    if (!force && now - get(lastDirectPathsSent_) < PEER_DIRECT_PATHS_SPACING) return;
    put(lastDirectPathsSent_, now);
    const std::vector<InetAddress> addresses = ctx.engine->localAddresses();

    // Sent on our own copy of the path when it is one of ours, so its
    // lastSend moves; otherwise on the caller's copy.
    Path* target = findPath(path.localAddress, path.address);
    Path loose = path;
    if (!target) target = &loose;

    auto p = std::make_unique<Packet>();
    unsigned count = 0;
    // Writes the real count over the placeholder that start appended, then seals and sends. With
    // no entries nothing is sent, so an empty address list produces no packet.
    auto flush = [&]() {
        if (count) {
            p->setAt<uint16_t>(PACKET_IDX_PAYLOAD, uint16_t(count));
            p->seal(key_, true);
            target->sendDatagram(ctx, p->data(), p->size(), now);
        }
        count = 0;
    };
    auto start = [&]() {
        p->reset(ctx.engine->nextRandom64(), address(), ctx.identity.address(), OP_DIRECT_PATHS);
        p->append(uint16_t(0));
    };
    start();
    for (const InetAddress& a : addresses) {
        if (!a.isV4() && !a.isV6()) continue;
        // Tested before each entry. An entry takes 7 bytes plus the address, so 11 for IPv4 and 23
        // for IPv6; at the limit of 5751 an IPv6 entry ends at 5774, still within 5775.
        if (p->size() > DIRECT_PATHS_PACKET_LIMIT) {
            flush();
            start();
        }
        const unsigned n = a.ipLength();
        p->append(uint8_t(0));   // flags
        p->append(uint16_t(0));  // extended attributes length
        p->append(uint8_t(n == 4 ? 4 : 6));
        // The length covers the address and its 2-byte port: 6 for IPv4, 18 for IPv6.
        p->append(uint8_t(n + 2));
        p->append(a.ipBytes(), n);
        p->append(uint16_t(a.port()));
        ++count;
    }
    flush();
}

// Accepts a certificate only if it was issued to this peer, is signed by the network's controller
// and passes verification. The lock is dropped during verification and taken again to store the
// result.
bool Peer::acceptMembershipCert(EngineContext& ctx, uint64_t nwid, const CertificateOfMembership& com) {
    if (com.empty()) return false;
    const CertificateOfMembership::Qualifier* issued =
        com.findQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO);
    if (Address(issued ? issued->value : 0) != address()) return false;
    {
        Mutex::Lock l(pathLock_);
        const StoredCert* s = memberCerts_.get(nwid);
        if (s && s->com == com) return true;  // same certificate: already verified
    }
    // The upper 40 bits of a network id are its controller's address: 0x1122334455000001 gives
    // 0x1122334455. A certificate signed by anyone else is refused before any verification.
    const Address controller(nwid >> 24);
    if (com.signedBy() != controller) return false;
    if (controller == ctx.identity.address()) {
        if (!com.verify(ctx.identity)) return false;
    } else {
        const RefPtr<Peer> signer = ctx.peerDirectory->getPeer(controller.toInt());
        if (!signer) {
            // The peer presents it again with later traffic.
            if (ctx.router) ctx.router->queryIdentity(controller);
            return false;
        }
        if (!com.verify(signer->identity())) return false;
    }
    const uint64_t now = ctx.engine->now();
    Mutex::Lock l(pathLock_);
    // Looked up again because the table may have changed while the lock was released; the earlier
    // pointer must not be reused.
    StoredCert* s = memberCerts_.get(nwid);
    if (!s) {
        if (memberCerts_.size() >= PEER_MAX_MEMBER_CERTS) return false;
        s = &memberCerts_[nwid];
    }
    s->stored = now;
    s->com = com;
    return true;
}

bool Peer::memberCertAgrees(uint64_t nwid, const CertificateOfMembership& com) const {
    Mutex::Lock l(pathLock_);
    const StoredCert* s = memberCerts_.get(nwid);
    return s && s->com.isCompatibleWith(com);
}

// Returns 0 both when no certificate is stored and when the stored one has no timestamp.
uint64_t Peer::memberCertTimestamp(uint64_t nwid) const {
    Mutex::Lock l(pathLock_);
    const StoredCert* s = memberCerts_.get(nwid);
    const CertificateOfMembership::Qualifier* q = s ? s->com.findQualifier(COM_QUALIFIER_TIMESTAMP) : nullptr;
    return q ? q->value : 0;
}

// The answer is measured against the time before the update, so under one lock a single call can
// both test whether a push is due and record it.
bool Peer::certPushDue(uint64_t nwid, uint64_t now, bool update) {
    Mutex::Lock l(pathLock_);
    uint64_t& t = certPushTimes_[nwid];
    const uint64_t old = t;
    if (update) t = now;
    return now - old >= PEER_CERT_PUSH_SPACING;
}

void Peer::prune(EngineContext& ctx, uint64_t now) {
    std::vector<uint64_t> joined;
    for (const RefPtr<Network>& n : ctx.engine->networksSnapshot()) joined.push_back(n->id());
    // pruneWith does a binary search in this list and gives wrong answers if it is not sorted.
    std::sort(joined.begin(), joined.end());
    pruneWith(now, joined);
}

// Drops inactive paths, old certificates and old push records. The surviving paths keep their
// relative order, so no new sort is needed.
void Peer::pruneWith(uint64_t now, const std::vector<uint64_t>& joinedSorted) {
    Mutex::Lock l(pathLock_);
    unsigned kept = 0;
    for (unsigned i = 0; i < pathCount_; ++i) {
        if (!paths_[i].active(now)) continue;
        if (kept != i) paths_[kept] = paths_[i];
        ++kept;
    }
    for (unsigned i = kept; i < pathCount_; ++i) paths_[i] = Path();
    pathCount_ = kept;

    {
        HashTable<uint64_t, StoredCert>::Iterator it(memberCerts_);
        uint64_t* nwid;
        StoredCert* s;
        while (it.next(nwid, s)) {
            // Both conditions are required: a certificate for a network we have joined stays
            // however old it is, and one for another network stays until its time is up.
            if (now - s->stored >= PEER_FOREIGN_CERT_TTL &&
                !std::binary_search(joinedSorted.begin(), joinedSorted.end(), *nwid)) {
                // The key is copied first because nwid points into the entry being erased. The
                // loop also relies on the iterator surviving the removal of the entry it just
                // returned.
                const uint64_t doomed = *nwid;
                memberCerts_.erase(doomed);
            }
        }
    }
    HashTable<uint64_t, uint64_t>::Iterator it(certPushTimes_);
    uint64_t* nwid;
    uint64_t* t;
    while (it.next(nwid, t)) {
        if (now - *t > PEER_CERT_PUSH_RECORD_TTL) {
            const uint64_t doomed = *nwid;
            certPushTimes_.erase(doomed);
        }
    }
}

// Appends one length-prefixed record. The shared key is left out, since the constructor derives it
// again on restore. The order of fields, including the list of time stamps, has to match restore
// exactly.
void Peer::serialize(PeerRecordBuffer& b) const {
    Mutex::Lock l(pathLock_);
    const unsigned start = b.size();
    b.append(uint32_t(0));
    b.append(uint16_t(0));  // record version
    identity_.serialize(b, false);
    b.append(lastUseTime());
    for (const TimeField* f : {&lastReceiveTime_, &lastUnicastFrame_, &lastMulticastFrame_, &lastGroupAnnounce_,
                               &lastUnknownPathHello_, &lastDirectPathsSent_, &lastDirectPathsReceived_,
                               &lastPathSort_})
        b.append(get(*f));
    for (const auto& v : versions_) b.append(v.load(std::memory_order_relaxed));
    b.append(latency_.load(std::memory_order_relaxed));
    b.append(directPathsBurst_.load(std::memory_order_relaxed));
    b.append(uint16_t(pathCount_));
    for (unsigned i = 0; i < pathCount_; ++i) paths_[i].serialize(b);

    b.append(uint32_t(memberCerts_.size()));
    {
        // The iterator accepts only a non-const table, hence the cast; the loop just reads.
        HashTable<uint64_t, StoredCert>::Iterator it(const_cast<HashTable<uint64_t, StoredCert>&>(memberCerts_));
        uint64_t* nwid;
        StoredCert* s;
        while (it.next(nwid, s)) {
            b.append(*nwid);
            b.append(s->stored);
            s->com.serialize(b);
        }
    }
    b.append(uint32_t(certPushTimes_.size()));
    HashTable<uint64_t, uint64_t>::Iterator it(const_cast<HashTable<uint64_t, uint64_t>&>(certPushTimes_));
    uint64_t* nwid;
    uint64_t* t;
    while (it.next(nwid, t)) {
        b.append(*nwid);
        b.append(*t);
    }
    // Fills in the length reserved at the start, not counting its own 4 bytes: a record begun at
    // 100 and ending at 700 stores 596.
    b.setAt<uint32_t>(start, b.size() - start - 4);
}

// Reads what serialize wrote. It returns null when the length exceeds the remaining data, the
// version is not 0 or the identity has no address; malformed fields and a failed key agreement
// throw instead. No lock is taken because nobody else can see the new peer yet.
RefPtr<Peer> Peer::restore(const Identity& self, const PeerRecordBuffer& b, unsigned& pos) {
    const uint32_t length = b.at<uint32_t>(pos);
    pos += 4;
    if (b.size() - pos < length || b.at<uint16_t>(pos) != 0) return RefPtr<Peer>();
    unsigned p = pos + 2;
    Identity id;
    p += id.deserialize(b, p);
    if (!id.address()) return RefPtr<Peer>();
    id = withoutPrivateKey(id);

    RefPtr<Peer> peer(new Peer(self, id));
    peer->setLastUseTime(b.at<uint64_t>(p));
    p += 8;
    for (TimeField* f : {&peer->lastReceiveTime_, &peer->lastUnicastFrame_, &peer->lastMulticastFrame_,
                         &peer->lastGroupAnnounce_, &peer->lastUnknownPathHello_, &peer->lastDirectPathsSent_,
                         &peer->lastDirectPathsReceived_, &peer->lastPathSort_}) {
        put(*f, b.at<uint64_t>(p));
        p += 8;
    }
    for (auto& v : peer->versions_) {
        v.store(b.at<uint16_t>(p), std::memory_order_relaxed);
        p += 2;
    }
    peer->latency_.store(b.at<uint32_t>(p), std::memory_order_relaxed);
    p += 4;
    peer->directPathsBurst_.store(b.at<uint16_t>(p), std::memory_order_relaxed);
    p += 2;

    const unsigned pathCount = b.at<uint16_t>(p);
    p += 2;
    for (unsigned i = 0; i < pathCount; ++i) {
        Path path;
        p += path.deserialize(b, p);
        // Surplus paths are still decoded, since p must move past them to reach the certificates,
        // but they are not stored.
        if (i < PEER_MAX_PATHS) peer->paths_[peer->pathCount_++] = path;
    }
    peer->helloExchanged_.store(false, std::memory_order_relaxed);

    const uint32_t certCount = b.at<uint32_t>(p);
    p += 4;
    for (uint32_t i = 0; i < certCount; ++i) {
        const uint64_t nwid = b.at<uint64_t>(p);
        StoredCert s;
        s.stored = b.at<uint64_t>(p + 8);
        p += 16;
        p += s.com.deserialize(b, p);
        // At the bound, new networks are skipped, while a repeated network id still replaces its
        // earlier entry.
        if (peer->memberCerts_.get(nwid) || peer->memberCerts_.size() < PEER_MAX_MEMBER_CERTS)
            peer->memberCerts_.set(nwid, s);
    }
    const uint32_t pushCount = b.at<uint32_t>(p);
    p += 4;
    for (uint32_t i = 0; i < pushCount; ++i) {
        const uint64_t nwid = b.at<uint64_t>(p);
        const uint64_t t = b.at<uint64_t>(p + 8);
        p += 16;
        // Push records are our own, one per joined network; the same bound
        // keeps a damaged file from growing the table.
        if (peer->certPushTimes_.get(nwid) || peer->certPushTimes_.size() < PEER_MAX_MEMBER_CERTS)
            peer->certPushTimes_.set(nwid, t);
    }
    // The caller's position moves past the record only here, after all fields were read.
    pos = p;
    return peer;
}

}  // namespace kv
