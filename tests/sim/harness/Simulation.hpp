#ifndef KV_TESTS_SIM_HARNESS_SIMULATION_HPP
#define KV_TESTS_SIM_HARNESS_SIMULATION_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/World.hpp"
#include "sim/harness/EventQueue.hpp"
#include "sim/harness/Fabric.hpp"
#include "sim/harness/SimNode.hpp"
#include "sim/harness/SimRandom.hpp"

namespace kv {
namespace sim {

constexpr unsigned SIM_PORT = 9993;
// Our World's id; it differs from the built-in World's, so a node given
// this World in its store keeps it.
constexpr uint64_t SIM_WORLD_ID = 0x000051a0000000c1ULL;
constexpr uint64_t SIM_DEFAULT_SEED = 20261220;

// Named options of a simulated run.
struct SimOptions {
    uint64_t seedValue = SIM_DEFAULT_SEED;  // KV_SIM_SEED overrides it
    bool seedFromEnvironment = true;
    unsigned rootCount = 2;
    LinkSpec rootLinkSpec = LinkSpec().delay(2);
    LinkSpec leafLinkSpec = LinkSpec().delay(5);
    uint32_t transitDelay = 20;
    unsigned transitHopCount = 6;
    size_t historySize = 4096;
    bool startRootsNow = true;
    bool printSeed = true;
    bool dualStackRoots = false;  // roots also get an IPv6 address and endpoint

    SimOptions& seed(uint64_t s) { seedValue = s; return *this; }
    // This seed whatever KV_SIM_SEED says (for tests of the replay itself).
    SimOptions& seedExactly(uint64_t s) { seedValue = s; seedFromEnvironment = false; return *this; }
    SimOptions& roots(unsigned n) { rootCount = n; return *this; }
    SimOptions& rootLink(const LinkSpec& l) { rootLinkSpec = l; return *this; }
    SimOptions& leafLink(const LinkSpec& l) { leafLinkSpec = l; return *this; }
    SimOptions& internet(uint32_t delayMs, unsigned hops) { transitDelay = delayMs; transitHopCount = hops; return *this; }
    SimOptions& history(size_t n) { historySize = n; return *this; }
    SimOptions& startRoots(bool b) { startRootsNow = b; return *this; }
    SimOptions& quiet() { printSeed = false; return *this; }
    SimOptions& dualStack() { dualStackRoots = true; return *this; }
};

// Options of one leaf node.
struct LeafOptions {
    NatBox* natBox = nullptr;  // inside this NAT; else on the Internet
    bool hasLink = false;
    LinkSpec linkSpec;
    bool startNow = true;
    int poolIndex = -1;       // a pool identity of one's choice
    std::string secretText;   // or a given identity text (with private key)
    bool hasV4 = true;        // an IPv4 interface (inside the NAT, if any)
    bool hasV6 = false;       // a global IPv6 interface on the Internet

    LeafOptions& behind(NatBox& n) { natBox = &n; return *this; }
    LeafOptions& link(const LinkSpec& l) { linkSpec = l; hasLink = true; return *this; }
    LeafOptions& stopped() { startNow = false; return *this; }
    LeafOptions& identityIndex(int i) { poolIndex = i; return *this; }
    LeafOptions& identityText(const std::string& t) { secretText = t; return *this; }
    LeafOptions& dualStack() { hasV6 = true; return *this; }
    LeafOptions& ipv6Only() { hasV6 = true; hasV4 = false; return *this; }
};

// A datagram's header as an observer with every node's keys reads it.
struct DecodedDatagram {
    enum Kind { OTHER, BEACON, FRAGMENT, PACKET } kind = OTHER;
    uint64_t source = 0;
    uint64_t destination = 0;
    unsigned hops = 0;
    bool fragmented = false;
    unsigned fragmentNumber = 0;
    unsigned totalFragments = 0;
    int opcode = -1;  // -1 when it could not be unsealed
    std::vector<uint8_t> payload;  // unsealed and decompressed, when readable
    std::string describe() const;
};

// Outcome of runUntil; false carries a report of what was awaited, the
// time, the seed and the last datagrams.
struct SimWait {
    bool ok = false;
    std::string report;
    explicit operator bool() const { return ok; }
};

// A deterministic simulated deployment: one thread, one event queue, a
// virtual clock, a fabric, a World of our own with its root nodes, and any
// number of leaves. The fabric and scripted peers draw on the scenario's
// generator, each engine on its node's own, both derived from the seed;
// every run with the same seed (KV_SIM_SEED to override) is identical bit
// for bit.
class Simulation {
public:
    explicit Simulation(const SimOptions& options = SimOptions());
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    uint64_t seed() const { return seed_; }
    uint64_t now() const { return queue_.now(); }
    EventQueue& queue() { return queue_; }
    Fabric& fabric() { return *fabric_; }
    SimRng& rng() { return rng_; }

    // The World every node starts with, and the identity that signs it
    // (whose public key is its update-signing key).
    const World& world() const { return world_; }
    const Identity& worldSigner() const { return signer_; }
    // The same World id with a later timestamp, signed by signer (by
    // default the World's own signer, so receivers accept it).
    World makeWorldUpdate(uint64_t timestamp, const std::vector<Root>& roots, const Identity* signer = nullptr) const;

    SimNode& root(unsigned i) { return *roots_.at(i); }
    unsigned rootCount() const { return unsigned(roots_.size()); }
    const std::vector<SimNode*>& leaves() const { return leaves_; }
    SimNode* nodeByAddress(uint64_t address) const;
    SimNode* nodeByName(const std::string& name) const;

    NatBox& addNat(const std::string& name, const NatSpec& natSpec, const LinkSpec& uplink = LinkSpec().delay(2));
    SimNode& addLeaf(const std::string& name, const LeafOptions& options = LeafOptions());
    // A fresh Internet or inside address for a host of one's own; IPv6
    // addresses (2001:db8::/32, on the Internet only) when v6.
    InetAddress allocateAddress(Realm& realm);
    InetAddress allocateAddress6();
    // Next unused pool identity index.
    unsigned takeIdentityIndex() { return nextIdentity_++; }

    // Lets decode() read packets from and to a host that is not a SimNode.
    void registerIdentity(const Identity& id);

    void runFor(uint64_t ms);
    // Calls fn every periodMs of simulated time, first after one period,
    // for as long as it returns true.
    void every(uint64_t periodMs, std::function<bool()> fn);
    // Runs until cond() holds (checked whenever the clock is about to move)
    // or withinMs of simulated time have passed.
    SimWait runUntil(const std::function<bool()>& cond, uint64_t withinMs, const std::string& what);

    DecodedDatagram decode(const DatagramRecord& r) const;
    // Datagrams in the history matching pred.
    std::vector<const DatagramRecord*> datagrams(
        const std::function<bool(const DatagramRecord&, const DecodedDatagram&)>& pred) const;
    std::string dumpDatagrams(unsigned last = 40) const;
    std::string describe(const DatagramRecord& r) const;

private:
    SimNode& makeNode(const std::string& name, Realm* realm, bool v6, const LinkSpec& link, const Identity& id);
    const uint8_t* keyFor(uint64_t a, uint64_t b) const;

    uint64_t seed_;
    SimOptions options_;
    SimRng rng_;
    EventQueue queue_;
    std::unique_ptr<Fabric> fabric_;
    Identity signer_;
    World world_;
    std::vector<std::unique_ptr<SimNode>> nodes_;
    std::vector<SimNode*> roots_;
    std::vector<SimNode*> leaves_;
    std::map<uint64_t, Identity> identities_;
    mutable std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> keys_;
    // Per realm: base IPv4 address and hosts numbered so far.
    std::map<const Realm*, std::pair<uint32_t, uint32_t>> addressing_;
    uint32_t nextNat_ = 1;
    uint32_t nextV6_ = 1;
    unsigned nextIdentity_ = 0;
};

}  // namespace sim
}  // namespace kv

#endif
