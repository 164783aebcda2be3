/*
 * Carries simulated UDP datagrams between hosts by scheduling each hop as an event on the shared
 * queue. A send writes a record into a ring buffer and queues an arrival in the sender's realm;
 * from there the datagram goes to a local host, in through a NAT, or out through the realm's own
 * NAT, where the same routing step runs again one realm further on. NATs rewrite the travelling
 * copy's addresses, while the record keeps those it was sent with. Random draws come from one
 * generator, so adding, removing or reordering a draw changes later outcomes for the same seed.
 */
#include "sim/harness/Fabric.hpp"

#include <algorithm>
#include <stdexcept>

namespace kv {
namespace sim {

namespace {

constexpr unsigned SIM_DEFAULT_TTL = 64;
constexpr unsigned SIM_NAT_LAST_PORT = 65535;
// Sweeps only free memory and ports: every lookup checks its own entry's
// age, so the spacing decides no filtering, only when ports are reused.
constexpr uint64_t SIM_NAT_EXPIRE_SPACING_MS = 10000;

// Realm tables are keyed by address with the port cleared, so each lookup and insertion must go
// through this first.
InetAddress ipOnly(const InetAddress& a) {
    InetAddress r = a;
    r.setPort(0);
    return r;
}

}  // namespace

// The fate values also index fateCounts_, so a new one needs a case here and room in that array.
const char* fateName(Fate f) {
    switch (f) {
        case Fate::IN_FLIGHT: return "in-flight";
        case Fate::DELIVERED: return "delivered";
        case Fate::LOST: return "lost";
        case Fate::DROPPED_BY_RULE: return "dropped-by-rule";
        case Fate::NAT_FILTERED: return "nat-filtered";
        case Fate::TTL_EXPIRED: return "ttl-expired";
        case Fate::UNROUTABLE: return "unroutable";
        case Fate::HOST_DOWN: return "host-down";
        case Fate::NO_INTERFACE: return "no-interface";
    }
    return "?";
}

struct Fabric::Interface {
    uint64_t serial;
    FabricHost* host;
    Realm* realm;
    InetAddress address;
    LinkSpec link;
};

// The travelling copy owns its bytes because the ring slot of its record may be reused before it
// arrives.
struct Fabric::InFlight {
    uint64_t seq;
    const FabricHost* from;
    InetAddress src;  // rewritten by NATs on the way
    InetAddress dst;  // rewritten by NATs on the way in
    std::vector<uint8_t> bytes;
};

// The Internet realm must be created first, since internet() returns the front element; its null
// upstream is what marks it as the Internet during routing.
Fabric::Fabric(EventQueue& queue, SimRng& rng) : queue_(queue), rng_(rng) {
    realms_.emplace_back(new Realm("internet", nullptr));
}

// Defined here because destroying the interface lists needs the complete Interface type, which the
// header only declares.
Fabric::~Fabric() = default;

NatBox& Fabric::addNat(const std::string& name, Realm& parent, const InetAddress& external, const NatSpec& natSpec,
                       const LinkSpec& uplink) {
    nats_.emplace_back(new NatBox(name, parent, external, natSpec, uplink));
    NatBox& nat = *nats_.back();
    realms_.emplace_back(new Realm(name + "-inside", &nat));
    nat.inside_ = realms_.back().get();
    parent.nats_[ipOnly(external)] = &nat;
    return nat;
}

// Because the key has no port, two hosts in one realm cannot share an IP even on different ports,
// nor can a host take a NAT's external address. The realm and live_ hold raw pointers, which stay
// valid as the list grows because each interface is allocated separately.
void Fabric::attach(FabricHost& host, Realm& realm, const InetAddress& address, const LinkSpec& link) {
    const InetAddress key = ipOnly(address);
    if (realm.hosts_.count(key) || realm.nats_.count(key))
        throw std::invalid_argument("address already in use in realm " + realm.name() + ": " + address.toString());
    auto& list = interfaces_[&host];
    list.emplace_back(new Interface{nextInterface_++, &host, &realm, address, link});
    live_[list.back()->serial] = list.back().get();
    realm.hosts_[key] = list.back().get();
}

// Removes the raw pointers from the realm and live_ before the erase frees the interfaces. A host
// without interfaces is left alone, so detaching twice does nothing.
void Fabric::detach(FabricHost& host) {
    auto it = interfaces_.find(&host);
    if (it == interfaces_.end()) return;
    for (const auto& i : it->second) {
        i->realm->hosts_.erase(ipOnly(i->address));
        live_.erase(i->serial);
    }
    interfaces_.erase(it);
}

std::vector<InetAddress> Fabric::interfacesOf(const FabricHost& host) const {
    std::vector<InetAddress> out;
    auto it = interfaces_.find(&host);
    if (it != interfaces_.end())
        for (const auto& i : it->second) out.push_back(i->address);
    return out;
}

// With delayMs 5 and jitterMs 10 the result lies between 5 and 15. Without jitter no random number
// is drawn.
uint64_t Fabric::linkDelay(const LinkSpec& l) { return l.delayMs + (l.jitterMs ? rng_.below(l.jitterMs + 1) : 0); }

// A slot is shared by all sequence numbers with the same remainder, so the stored number must be
// compared. With 4096 slots, datagram 5000 takes slot 904 and overwrites datagram 904, whose
// lookup then returns null.
DatagramRecord* Fabric::recordFor(uint64_t seq) {
    if (ring_.empty()) return nullptr;
    DatagramRecord& r = ring_[seq % ring_.size()];
    return r.seq == seq ? &r : nullptr;
}

// Zero becomes one so that the modulo never divides by zero. Existing records are discarded, and
// the next send allocates the new ring.
void Fabric::setHistoryCapacity(size_t n) {
    ringCapacity_ = n ? n : 1;
    ring_.clear();
}

// The pointers refer to ring slots, so a later send can overwrite what they show and a capacity
// change invalidates them. Copy the records to keep them.
std::vector<const DatagramRecord*> Fabric::history() const {
    std::vector<const DatagramRecord*> out;
    if (ring_.empty()) return out;
    const uint64_t n = std::min<uint64_t>(nextSeq_, ring_.size());
    // After 10 sends with 4 slots this visits 6 to 9. Slots not refilled since a capacity change
    // fail the number check and are skipped.
    for (uint64_t s = nextSeq_ - n; s < nextSeq_; ++s) {
        const DatagramRecord& r = ring_[s % ring_.size()];
        if (r.seq == s) out.push_back(&r);
    }
    return out;
}

bool Fabric::send(FabricHost& from, const InetAddress& local, const InetAddress& remote, const void* data,
                  unsigned len, unsigned ttl) {
    const uint64_t seq = nextSeq_++;
    if (ring_.size() != ringCapacity_) ring_.assign(ringCapacity_, DatagramRecord());
    DatagramRecord& rec = ring_[seq % ring_.size()];
    rec = DatagramRecord();
    rec.seq = seq;
    rec.sentAt = queue_.now();
    rec.from = &from;
    rec.dst = remote;
    rec.ttl = ttl ? ttl : SIM_DEFAULT_TTL;
    rec.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);

    Interface* iface = nullptr;
    // An empty list for hosts with no interfaces, so that both arms of the conditional below are
    // lvalues and no vector of unique_ptr has to be copied.
    static const std::vector<std::unique_ptr<Interface>> none;
    auto mine = interfaces_.find(&from);
    for (const auto& i : mine == interfaces_.end() ? none : mine->second) {
        if (i->address.family() != remote.family()) continue;
        if (local.isNil() || local.ipsEqual(i->address)) {
            iface = i.get();
            break;
        }
    }
    if (!iface || remote.isNil()) {
        rec.fate = Fate::NO_INTERFACE;
        ++fateCounts_[size_t(rec.fate)];
        if (tap) tap(rec);
        return false;
    }
    rec.src = iface->address;
    // A host may send from another port of its address; it receives only
    // on its interface's own port.
    if (!local.isNil() && local.port() != 0) rec.src.setPort(local.port());

    auto d = std::make_shared<InFlight>();
    d->seq = seq;
    d->from = &from;
    d->src = rec.src;
    d->dst = remote;
    d->bytes = rec.bytes;
    // The rule and loss outcomes still return true: as with a real UDP socket, the sender is not
    // told that its datagram was dropped.
    if (dropRule && dropRule(rec)) {
        finish(*d, Fate::DROPPED_BY_RULE);
        return true;
    }
    if (rng_.chance(iface->link.loss)) {
        finish(*d, Fate::LOST);
        return true;
    }
    Realm* realm = iface->realm;
    const unsigned t = rec.ttl;
    // Even a zero delay goes through the queue, which keeps a receiver from running inside the
    // sender's call.
    queue_.after(linkDelay(iface->link), [this, d, realm, t] { arriveInRealm(d, realm, t); });
    return true;
}

// One routing step, tried in the order local host, NAT in this realm, then the realm's upstream
// NAT. With the default 6 transit hops, a ttl of 7 reaching the Internet leaves 1: enough for a
// host attached there, too little to enter a NAT.
void Fabric::arriveInRealm(std::shared_ptr<InFlight> d, Realm* realm, unsigned ttl) {
    const uint64_t now = queue_.now();
    if (!realm->upstream()) {
        // Crossing the Internet costs its transit hops and delay once.
        if (ttl <= transitHops_) {
            finish(*d, Fate::TTL_EXPIRED);
            return;
        }
        ttl -= transitHops_;
    }
    const InetAddress key = ipOnly(d->dst);
    auto h = realm->hosts_.find(key);
    if (h != realm->hosts_.end()) {
        Interface* to = h->second;
        if (to->address.port() != d->dst.port()) {
            finish(*d, Fate::UNROUTABLE);
            return;
        }
        if (rng_.chance(to->link.loss)) {
            finish(*d, Fate::LOST);
            return;
        }
        const uint64_t delay = linkDelay(to->link) + (realm->upstream() ? 0 : transitDelayMs_);
        // A host that detaches and attaches again gets a new serial, so datagrams already heading
        // for its old interface end as HOST_DOWN even at the same address.
        const uint64_t serial = to->serial;
        queue_.after(delay, [this, d, serial] {
            // The interface may have gone (host detached) while in flight.
            auto live = live_.find(serial);
            if (live == live_.end()) {
                finish(*d, Fate::HOST_DOWN);
                return;
            }
            FabricHost* host = live->second->host;
            // Copied because the host may detach itself while handling the datagram, which would
            // free the interface.
            const InetAddress local = live->second->address;
            if (DatagramRecord* r = recordFor(d->seq)) {
                r->to = host;
                r->arrivedFrom = d->src;
            }
            // Recorded before the host runs, so the tap sees this delivery ahead of any reply the
            // host sends.
            finish(*d, Fate::DELIVERED);
            host->receiveDatagram(local, d->src, d->bytes.data(), unsigned(d->bytes.size()));
        });
        return;
    }
    auto n = realm->nats_.find(key);
    if (n != realm->nats_.end()) {
        NatBox* nat = n->second;
        if (ttl <= 1) {
            finish(*d, Fate::TTL_EXPIRED);
            return;
        }
        if (!nat->translateIn(d->src, d->dst, now)) {
            finish(*d, Fate::NAT_FILTERED);
            return;
        }
        if (rng_.chance(nat->uplink_.loss)) {
            finish(*d, Fate::LOST);
            return;
        }
        const uint64_t delay = linkDelay(nat->uplink_) + (realm->upstream() ? 0 : transitDelayMs_);
        Realm* inside = nat->inside_;
        queue_.after(delay, [this, d, inside, ttl] { arriveInRealm(d, inside, ttl - 1); });
        return;
    }
    NatBox* up = realm->upstream();
    if (!up) {
        finish(*d, Fate::UNROUTABLE);
        return;
    }
    // Checked before translation, so an expired datagram opens no mapping. A ttl of 2 passes one
    // NAT, opening its mapping, and then expires in the default Internet transit.
    if (ttl <= 1) {
        finish(*d, Fate::TTL_EXPIRED);
        return;
    }
    const bool toSelf = ipOnly(d->dst) == ipOnly(up->external());
    if (!up->translateOut(d->src, d->dst, now, rng_)) {
        finish(*d, Fate::NAT_FILTERED);
        return;
    }
    if (toSelf) {
        // Hairpinning: back in through the same NAT's outside.
        if (!up->natSpec().hairpin || !up->translateIn(d->src, d->dst, now)) {
            finish(*d, Fate::NAT_FILTERED);
            return;
        }
        queue_.after(0, [this, d, realm, ttl] { arriveInRealm(d, realm, ttl - 1); });
        return;
    }
    if (rng_.chance(up->uplink_.loss)) {
        finish(*d, Fate::LOST);
        return;
    }
    Realm* parent = up->parent_;
    queue_.after(linkDelay(up->uplink_), [this, d, parent, ttl] {
        // The Internet's transit delay is paid on the way in (above) or at
        // the destination's side.
        arriveInRealm(d, parent, ttl - 1);
    });
}

// The count is updated first, so totals include datagrams whose record has been overwritten; for
// those the tap is not called.
void Fabric::finish(InFlight& d, Fate fate) {
    ++fateCounts_[size_t(fate)];
    DatagramRecord* r = recordFor(d.seq);
    if (!r) return;
    r->fate = fate;
    r->doneAt = queue_.now();
    if (tap) tap(*r);
}

NatBox::NatBox(std::string name, Realm& parent, const InetAddress& external, const NatSpec& natSpec,
               const LinkSpec& uplink)
    : name_(std::move(name)), parent_(&parent), external_(ipOnly(external)), natSpec_(natSpec), uplink_(uplink),
      nextPort_(natSpec.firstPort) {}

// The nil key makes one outbound datagram admit every remote. The ip-only key admits any port of a
// contacted address, and the full key only the exact endpoint.
InetAddress NatBox::permitKey(const InetAddress& remote) const {
    switch (natSpec_.filtering) {
        case NatFiltering::ENDPOINT_INDEPENDENT: return InetAddress();
        case NatFiltering::ADDRESS_DEPENDENT: return ipOnly(remote);
        case NatFiltering::ADDRESS_AND_PORT_DEPENDENT: return remote;
    }
    return remote;
}

unsigned NatBox::allocatePort(SimRng& rng) {
    for (unsigned tries = 0; tries < 65536; ++tries) {
        unsigned p;
        if (natSpec_.portStep == 0) {
            p = 1024 + unsigned(rng.below(SIM_NAT_LAST_PORT - 1024));
        } else {
            // From 30000 in steps of 1000 this offers 30000 up to 65000, then starts again at
            // 30000 because 66000 exceeds the last port. Ports still in byPort_ are skipped.
            p = nextPort_;
            nextPort_ += natSpec_.portStep;
            if (nextPort_ > SIM_NAT_LAST_PORT) nextPort_ = natSpec_.firstPort;
        }
        if (!byPort_.count(p)) return p;
    }
    // Zero means no free port was found; translateOut then fails and the datagram ends as
    // NAT_FILTERED.
    return 0;
}

void NatBox::expire(uint64_t now) {
    if (now - lastExpire_ < SIM_NAT_EXPIRE_SPACING_MS) return;
    lastExpire_ = now;
    for (auto it = mappings_.begin(); it != mappings_.end();) {
        Mapping& m = it->second;
        for (auto p = m.permits.begin(); p != m.permits.end();) {
            if (now - p->second >= natSpec_.mappingTimeoutMs)
                p = m.permits.erase(p);
            else
                ++p;
        }
        // Mappings_ and byPort_ must lose their entries together, or the port would stay taken
        // with no mapping behind it.
        if (now - m.lastOutbound >= natSpec_.mappingTimeoutMs) {
            byPort_.erase(m.externalPort);
            it = mappings_.erase(it);
        } else {
            ++it;
        }
    }
}

bool NatBox::translateOut(InetAddress& src, const InetAddress& dst, uint64_t now, SimRng& rng) {
    expire(now);
    // A nil remote makes all destinations share one mapping and port; otherwise each destination
    // endpoint gets its own.
    const InetAddress remoteKey = natSpec_.mapping == NatMapping::ENDPOINT_INDEPENDENT ? InetAddress() : dst;
    const auto key = std::make_pair(src, remoteKey);
    auto it = mappings_.find(key);
    // A mapping idle for exactly the timeout is already dead. It is replaced rather than revived,
    // so the sender may appear on a new external port.
    if (it != mappings_.end() && now - it->second.lastOutbound >= natSpec_.mappingTimeoutMs) {
        byPort_.erase(it->second.externalPort);
        mappings_.erase(it);
        it = mappings_.end();
    }
    if (it == mappings_.end()) {
        const unsigned port = allocatePort(rng);
        if (!port) return false;
        Mapping m;
        m.internal = src;
        m.remote = remoteKey;
        m.externalPort = port;
        it = mappings_.emplace(key, m).first;
        byPort_[port] = key;
    }
    Mapping& m = it->second;
    m.lastOutbound = now;
    // Each permit has its own age, so traffic to one remote keeps the mapping alive without
    // renewing the permits of others.
    m.permits[permitKey(dst)] = now;
    InetAddress out = external_;
    out.setPort(m.externalPort);
    src = out;
    return true;
}

bool NatBox::translateIn(const InetAddress& src, InetAddress& dst, uint64_t now) {
    expire(now);
    auto p = byPort_.find(dst.port());
    if (p == byPort_.end()) {
        ++filtered_;
        return false;
    }
    auto it = mappings_.find(p->second);
    if (it == mappings_.end() || now - it->second.lastOutbound >= natSpec_.mappingTimeoutMs) {
        ++filtered_;
        return false;
    }
    Mapping& m = it->second;
    // A symmetric mapping belongs to one remote, so other senders are refused before permits are
    // consulted. Address-dependent filtering relaxes this to the same IP on any port.
    if (natSpec_.mapping == NatMapping::ADDRESS_AND_PORT_DEPENDENT && natSpec_.filtering != NatFiltering::ENDPOINT_INDEPENDENT &&
        !(m.remote == src || (natSpec_.filtering == NatFiltering::ADDRESS_DEPENDENT && m.remote.ipsEqual(src)))) {
        ++filtered_;
        return false;
    }
    auto permit = m.permits.find(permitKey(src));
    if (permit == m.permits.end() || now - permit->second >= natSpec_.mappingTimeoutMs) {
        ++filtered_;
        return false;
    }
    dst = m.internal;
    return true;
}

}  // namespace sim
}  // namespace kv
