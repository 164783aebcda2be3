/*
 * Builds a complete simulated network and drives it from one event queue. The constructor makes a
 * signed World and its roots; tests then add NATs and leaves and move time on with runFor() or
 * runUntil(). Nodes send through the fabric, which keeps a history of datagrams, and decode()
 * opens these with keys derived from the registered identities, so a failed wait can report what
 * was on the wire. The seed, the address counters and the identity counter fix the outcome, so the
 * order of creation matters for replay.
 */
#include "sim/harness/Simulation.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "sim/harness/SimIdentities.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace sim {

namespace {

constexpr uint32_t SIM_INTERNET_BASE = 0xc6120000U;  // 198.18.0.0/15, for benchmarking nets
constexpr uint32_t SIM_INSIDE_BASE = 0x0a000000U;    // 10.k.0.0/16 inside NAT number k
constexpr uint64_t SIM_WORLD_AGE_MS = 86400000;      // our World was signed a day before the start

// Takes the address with its first octet in the top bits: 0xc6120001 becomes 198.18.0.1.
InetAddress v4(uint32_t ip, unsigned port) {
    const uint8_t b[4] = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
    return InetAddress(b, 4, port);
}

const char* opcodeName(int op) {
    // Indexed by opcode number, so "op15" must stay to keep the later names in place. A negative
    // opcode means it could not be read and prints as "?".
    static const char* const names[] = {"NOP", "HELLO", "ERROR", "OK", "WHOIS", "INTRODUCE", "FRAME",
                                        "EXT_FRAME", "ECHO", "MULTICAST_SUBSCRIBE", "MEMBERSHIP_CERT",
                                        "CONFIG_REQUEST", "CONFIG_REFRESH", "MULTICAST_QUERY",
                                        "MULTICAST_FRAME", "op15", "DIRECT_PATHS", "PATH_TEST",
                                        "PATH_TEST_REPORT", "WORK_CHALLENGE"};
    if (op < 0) return "?";
    if (op < int(sizeof(names) / sizeof(names[0]))) return names[op];
    return "op>19";
}

}  // namespace

std::string DecodedDatagram::describe() const {
    char buf[160];
    switch (kind) {
        case BEACON:
            // Addresses are padded to ten hex digits, so 0x1234 prints as 0000001234.
            std::snprintf(buf, sizeof(buf), "beacon from %.10" PRIx64, source);
            break;
        case FRAGMENT:
            std::snprintf(buf, sizeof(buf), "fragment %u/%u to %.10" PRIx64 " hops %u", fragmentNumber,
                          totalFragments, destination, hops);
            break;
        case PACKET:
            std::snprintf(buf, sizeof(buf), "%s%s %.10" PRIx64 " -> %.10" PRIx64 " hops %u",
                          fragmented ? "head of " : "", opcodeName(opcode), source, destination, hops);
            break;
        default:
            std::snprintf(buf, sizeof(buf), "other");
    }
    return buf;
}

Simulation::Simulation(const SimOptions& options)
    : seed_(options.seedFromEnvironment ? scenarioSeed(options.seedValue) : options.seedValue), options_(options), rng_(seed_) {
    if (options_.printSeed)
        std::printf("[sim] seed %" PRIu64 " (set KV_SIM_SEED=%" PRIu64 " to replay)\n", seed_, seed_);
    // Covers the signer, the roots and 16 more identities in one parallel batch. Later ones are
    // still made on demand, but one at a time.
    preparePoolIdentities(1 + options_.rootCount + 16);
    fabric_.reset(new Fabric(queue_, rng_));
    fabric_->setInternetTransit(options_.transitDelay, options_.transitHopCount);
    fabric_->setHistoryCapacity(options_.historySize);
    addressing_[&fabric_->internet()] = std::make_pair(SIM_INTERNET_BASE, 0u);

    signer_ = poolIdentity(nextIdentity_++);
    std::vector<Root> roots;
    std::vector<Identity> rootIds;
    for (unsigned i = 0; i < options_.rootCount; ++i) {
        rootIds.push_back(poolIdentity(nextIdentity_++));
        Root r;
        // The World lists roots by the public part only; the full identities stay in rootIds for
        // the nodes made below.
        r.identity = Identity(rootIds.back().toString(false));
        r.stableEndpoints.push_back(allocateAddress(fabric_->internet()));
        if (options_.dualStackRoots) r.stableEndpoints.push_back(allocateAddress6());
        roots.push_back(r);
    }
    world_ = World::make(SIM_WORLD_ID, queue_.now() - SIM_WORLD_AGE_MS, signer_.publicKey(), roots, signer_);
    // Roots took the first Internet addresses above; attach them there.
    addressing_[&fabric_->internet()].second = 0;
    // Must be the value this counter had before the loop, or dual-stack roots would sit at other
    // addresses than the World lists.
    nextV6_ = 1;
    for (unsigned i = 0; i < options_.rootCount; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "root%u", i);
        SimNode& n = makeNode(name, &fabric_->internet(), options_.dualStackRoots, options_.rootLinkSpec, rootIds[i]);
        roots_.push_back(&n);
        if (options_.startRootsNow) n.start();
    }
}

Simulation::~Simulation() {
    // Engines stop while all nodes and the fabric still exist. The node destructors then detach
    // from the fabric, so the fabric must go last.
    for (auto& n : nodes_) n->stop();
    nodes_.clear();
    fabric_.reset();
}

// Keeps the World's id and signs with the usual signer unless another is given, in which case the
// public key inside changes with it. The result is only returned; no node receives it here.
World Simulation::makeWorldUpdate(uint64_t timestamp, const std::vector<Root>& roots, const Identity* signer) const {
    const Identity& s = signer ? *signer : signer_;
    return World::make(world_.id(), timestamp, s.publicKey(), roots, s);
}

InetAddress Simulation::allocateAddress(Realm& realm) {
    auto& a = addressing_[&realm];
    // Each realm has its own counter, and the realm must be in addressing_ already, or the base
    // would be 0.
    const uint32_t n = a.second++;
    // Hosts numbered 1-254 in each /24, so no address ends in .0 or .255.
    const uint32_t ip = a.first + (n / 254) * 256 + (n % 254) + 1;
    return v4(ip, SIM_PORT);
}

InetAddress Simulation::allocateAddress6() {
    uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
    const uint32_t n = nextV6_++;
    // The counter fills the last four bytes, so 1 gives 2001:db8::1. All nodes share this counter.
    b[12] = uint8_t(n >> 24), b[13] = uint8_t(n >> 16), b[14] = uint8_t(n >> 8), b[15] = uint8_t(n);
    return InetAddress(b, 16, SIM_PORT);
}

NatBox& Simulation::addNat(const std::string& name, const NatSpec& natSpec, const LinkSpec& uplink) {
    InetAddress ext = allocateAddress(fabric_->internet());
    ext.setPort(0);
    NatBox& nat = fabric_->addNat(name, fabric_->internet(), ext, natSpec, uplink);
    // Registers the inside realm so that allocateAddress() works for leaves behind this NAT;
    // number 3 starts at 10.3.0.1. The number wraps after 256 NATs, so prefixes can then repeat,
    // each in its own realm.
    addressing_[&nat.inside()] = std::make_pair(SIM_INSIDE_BASE + ((nextNat_++ & 0xff) << 16), 0u);
    return nat;
}

SimNode& Simulation::makeNode(const std::string& name, Realm* realm, bool v6, const LinkSpec& link,
                              const Identity& id) {
    // Seeded by creation order, so each engine's draws depend only on the
    // scenario's seed and never on another node's traffic.
    nodes_.emplace_back(new SimNode(name, queue_, *fabric_, mixSeed(seed_, nodes_.size())));
    SimNode& n = *nodes_.back();
    n.setIdentity(id);
    WorldBuffer b;
    world_.serialize(b, false);
    // The node starts with the World already in its store, as if saved by an earlier run.
    n.store()["world"].assign(reinterpret_cast<const char*>(b.data()), b.size());
    if (realm) fabric_->attach(n, *realm, allocateAddress(*realm), link);
    if (v6) fabric_->attach(n, fabric_->internet(), allocateAddress6(), link);
    // Needed for decode() to open this node's traffic.
    registerIdentity(id);
    return n;
}

SimNode& Simulation::addLeaf(const std::string& name, const LeafOptions& options) {
    Identity id;
    if (!options.secretText.empty())
        id = Identity(options.secretText);
    else
        id = poolIdentity(options.poolIndex >= 0 ? unsigned(options.poolIndex) : nextIdentity_++);
    Realm& realm = options.natBox ? options.natBox->inside() : fabric_->internet();
    // The NAT applies to IPv4 only: makeNode() attaches IPv6 straight to the Internet, even for a
    // leaf behind a NAT.
    SimNode& n = makeNode(name, options.hasV4 ? &realm : nullptr, options.hasV6,
                          options.hasLink ? options.linkSpec : options_.leafLinkSpec, id);
    // makeNode() stored the identity's own text form; this puts back the caller's exact text for
    // the engine to load, and must come before start().
    if (!options.secretText.empty()) n.setIdentityText(options.secretText);
    leaves_.push_back(&n);
    if (options.startNow) n.start();
    return n;
}

SimNode* Simulation::nodeByAddress(uint64_t address) const {
    // If two nodes share an address, the one created first is returned.
    for (const auto& n : nodes_)
        if (n->address() == address) return n.get();
    return nullptr;
}

SimNode* Simulation::nodeByName(const std::string& name) const {
    for (const auto& n : nodes_)
        if (n->hostName() == name) return n.get();
    return nullptr;
}

void Simulation::registerIdentity(const Identity& id) {
    // The first holder of an address is the one decode() trusts.
    identities_.emplace(id.address().toInt(), id);
}

void Simulation::runFor(uint64_t ms) {
    // Events due exactly at the end still run, and so do events that these queue for no later than
    // the end.
    const uint64_t end = queue_.now() + ms;
    while (!queue_.empty() && queue_.nextTime() <= end) queue_.step();
    // Moves the clock over the quiet time after the last event, so the full period always passes.
    queue_.advanceTo(end);
}

// Calls fn first after one period, not at once, and repeats until it returns false. The period
// must be above 0, or a repeating fn would keep time from moving on.
void Simulation::every(uint64_t periodMs, std::function<bool()> fn) {
    auto shared = std::make_shared<std::function<bool()>>(std::move(fn));
    auto tick = std::make_shared<std::function<void()>>();
    // The function refers to itself weakly, since a strong reference would keep it alive forever.
    // The queued event holds the strong one, so everything is freed once fn returns false.
    std::weak_ptr<std::function<void()>> weak = tick;
    *tick = [this, periodMs, shared, weak] {
        if (!(*shared)()) return;
        if (auto t = weak.lock()) queue_.after(periodMs, [t] { (*t)(); });
    };
    queue_.after(periodMs, [tick] { (*tick)(); });
}

// Checks the condition before running anything, then after each millisecond that has events. On
// success the clock stays at the moment the condition held.
SimWait Simulation::runUntil(const std::function<bool()>& cond, uint64_t withinMs, const std::string& what) {
    const uint64_t start = queue_.now();
    const uint64_t deadline = start + withinMs;
    SimWait w;
    for (;;) {
        if (cond()) {
            w.ok = true;
            return w;
        }
        // An event due exactly at the deadline still runs; only later ones end the wait.
        if (queue_.empty() || queue_.nextTime() > deadline) break;
        const uint64_t t = queue_.nextTime();
        // Every event of this millisecond, then the condition again.
        while (!queue_.empty() && queue_.nextTime() == t) queue_.step();
    }
    queue_.advanceTo(deadline);
    // Time may have moved without an event, so a condition that depends on the clock gets a last
    // chance.
    if (cond()) {
        w.ok = true;
        return w;
    }
    char head[256];
    std::snprintf(head, sizeof(head),
                  "timed out after %" PRIu64 " simulated ms (at t+%" PRIu64 " ms) waiting for: ", withinMs,
                  queue_.now() - SIM_EPOCH_MS);
    // The caller's text is added outside the fixed buffer, so a long one is not cut.
    w.report = head + what;
    char tail[128];
    std::snprintf(tail, sizeof(tail), "\nseed %" PRIu64 " (replay with KV_SIM_SEED=%" PRIu64 ")\n", seed_, seed_);
    w.report += tail;
    w.report += dumpDatagrams();
    return w;
}

const uint8_t* Simulation::keyFor(uint64_t a, uint64_t b) const {
    // Ordering the pair lets both directions of a conversation share one cache entry.
    const auto k = std::make_pair(std::min(a, b), std::max(a, b));
    auto it = keys_.find(k);
    // An empty entry records an earlier failure, so the work is not repeated for each datagram.
    // Both identities must therefore be registered before the pair's traffic is first decoded.
    if (it != keys_.end()) return it->second.empty() ? nullptr : it->second.data();
    std::vector<uint8_t>& key = keys_[k];
    auto ia = identities_.find(a);
    auto ib = identities_.find(b);
    if (ia != identities_.end() && ib != identities_.end()) {
        key.resize(32);
        // Either side can derive the shared key, so the second is tried when the first cannot.
        if (!(ia->second.agree(ib->second, key.data(), 32) || ib->second.agree(ia->second, key.data(), 32)))
            key.clear();
    }
    return key.empty() ? nullptr : key.data();
}

DecodedDatagram Simulation::decode(const DatagramRecord& r) const {
    DecodedDatagram d;
    const unsigned len = unsigned(r.bytes.size());
    const uint8_t* b = r.bytes.data();
    switch (classifyDatagram(b, len)) {
        case DATAGRAM_LAN_BEACON:
            d.kind = DecodedDatagram::BEACON;
            d.source = Address::fromBytes(b + 8).toInt();
            return d;
        case DATAGRAM_FRAGMENT: {
            d.kind = DecodedDatagram::FRAGMENT;
            d.destination = Address::fromBytes(b + 8).toInt();
            // One byte holds both numbers: 0x31 is fragment 1 of 3.
            d.fragmentNumber = b[14] & 0x0f;
            d.totalFragments = b[14] >> 4;
            d.hops = b[15] & 7;
            return d;
        }
        case DATAGRAM_PACKET: {
            d.kind = DecodedDatagram::PACKET;
            Packet p(b, len);
            d.source = p.source().toInt();
            d.destination = p.destination().toInt();
            d.hops = p.hops();
            d.fragmented = p.isFragmented();
            // A head is only part of its sealed packet and cannot be opened alone, so its payload
            // stays empty.
            if (!d.fragmented) {
                if (const uint8_t* key = keyFor(d.source, d.destination)) {
                    if (p.unseal(key) && p.decompressPayload()) {
                        d.opcode = p.opcode();
                        d.payload.assign(p.data() + PACKET_IDX_PAYLOAD, p.data() + p.size());
                    }
                }
            }
            // With this suite the opcode is readable without the key, so a head or a packet with
            // no known key can still be named.
            if (d.opcode < 0 && p.cipherSuite() == SUITE_AUTHENTICATED) d.opcode = p.opcode();
            return d;
        }
        default:
            return d;
    }
}

// Decodes the whole history on each call. The pointers lead into the fabric's records and are not
// copies.
std::vector<const DatagramRecord*> Simulation::datagrams(
    const std::function<bool(const DatagramRecord&, const DecodedDatagram&)>& pred) const {
    std::vector<const DatagramRecord*> out;
    for (const DatagramRecord* r : fabric_->history())
        if (pred(*r, decode(*r))) out.push_back(r);
    return out;
}

std::string Simulation::describe(const DatagramRecord& r) const {
    char buf[320];
    // Times count from the start of the simulated epoch, as in the runUntil() report, so the two
    // can be compared.
    std::snprintf(buf, sizeof(buf), "t+%-7" PRIu64 " #%-6" PRIu64 " %-8s %s -> %s %4zu B ttl %-2u %-15s ",
                  r.sentAt - SIM_EPOCH_MS, r.seq, r.from ? r.from->hostName().c_str() : "?",
                  r.src.toString().c_str(), r.dst.toString().c_str(), r.bytes.size(), r.ttl, fateName(r.fate));
    std::string s = buf;
    s += decode(r).describe();
    if (r.to) s += " [to " + r.to->hostName() + " from " + r.arrivedFrom.toString() + "]";
    return s;
}

std::string Simulation::dumpDatagrams(unsigned last) const {
    const std::vector<const DatagramRecord*> h = fabric_->history();
    std::string out = "last datagrams:\n";
    // With 100 records and last = 20 the dump starts at 80; with fewer records than asked for it
    // starts at 0.
    const size_t from = h.size() > last ? h.size() - last : 0;
    for (size_t i = from; i < h.size(); ++i) out += "  " + describe(*h[i]) + "\n";
    if (h.empty()) out += "  (none)\n";
    return out;
}

}  // namespace sim
}  // namespace kv
