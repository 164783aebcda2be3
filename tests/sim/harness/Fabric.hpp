#ifndef KV_TESTS_SIM_HARNESS_FABRIC_HPP
#define KV_TESTS_SIM_HARNESS_FABRIC_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/InetAddress.hpp"
#include "sim/harness/EventQueue.hpp"
#include "sim/harness/SimRandom.hpp"

namespace kv {
namespace sim {

// One hop's character: a fixed delay, a uniform extra delay of up to
// jitterMs (which can reorder datagrams) and an independent loss chance.
struct LinkSpec {
    uint32_t delayMs = 5;
    uint32_t jitterMs = 0;
    double loss = 0.0;

    LinkSpec& delay(uint32_t ms) { delayMs = ms; return *this; }
    LinkSpec& jitter(uint32_t ms) { jitterMs = ms; return *this; }
    LinkSpec& lossRate(double p) { loss = p; return *this; }
};

// Mapping and filtering behaviours of a NAT, in the usual classification:
// an endpoint-independent mapping reuses one external port for every
// remote; an address-and-port-dependent one (a "symmetric" NAT) takes a
// new port per remote address and port.
enum class NatMapping { ENDPOINT_INDEPENDENT, ADDRESS_AND_PORT_DEPENDENT };
enum class NatFiltering { ENDPOINT_INDEPENDENT, ADDRESS_DEPENDENT, ADDRESS_AND_PORT_DEPENDENT };

struct NatSpec {
    NatMapping mapping = NatMapping::ENDPOINT_INDEPENDENT;
    NatFiltering filtering = NatFiltering::ADDRESS_AND_PORT_DEPENDENT;
    // Idle mappings and permissions die after this long; only outbound
    // traffic refreshes them, so a node must keep its paths alive.
    uint32_t mappingTimeoutMs = 120000;
    // External ports are handed out from firstPort on, portStep apart
    // (0: a random port each time).
    unsigned firstPort = 30000;
    unsigned portStep = 1;
    bool hairpin = false;

    // Endpoint-independent mapping with port-restricted filtering: the
    // common home router, which hole punching gets through.
    static NatSpec endpointIndependent() { return NatSpec(); }
    // New port per remote endpoint and port-restricted filtering.
    static NatSpec symmetric() {
        NatSpec s;
        s.mapping = NatMapping::ADDRESS_AND_PORT_DEPENDENT;
        return s;
    }
    NatSpec& filter(NatFiltering f) { filtering = f; return *this; }
    NatSpec& timeout(uint32_t ms) { mappingTimeoutMs = ms; return *this; }
    NatSpec& ports(unsigned first, unsigned step) { firstPort = first; portStep = step; return *this; }
};

class Realm;
class NatBox;

// Anything with an address on the fabric: a simulated engine or a scripted
// peer. receiveDatagram is called from the event loop, never from inside
// another host's send.
class FabricHost {
public:
    virtual ~FabricHost() = default;
    virtual const std::string& hostName() const = 0;
    virtual void receiveDatagram(const InetAddress& local, const InetAddress& remote, const uint8_t* data,
                                 unsigned len) = 0;
};

// What became of a datagram.
enum class Fate {
    IN_FLIGHT,
    DELIVERED,
    LOST,            // a lossy link dropped it
    DROPPED_BY_RULE, // the scenario's drop rule
    NAT_FILTERED,    // no mapping or permission at a NAT
    TTL_EXPIRED,     // its time-to-live ran out on the way
    UNROUTABLE,      // no host or NAT has the destination address
    HOST_DOWN,       // the receiving host is stopped
    NO_INTERFACE,    // the sender has no interface for it
};
const char* fateName(Fate f);

// One datagram as the fabric saw it.
struct DatagramRecord {
    uint64_t seq = 0;
    uint64_t sentAt = 0;
    uint64_t doneAt = 0;
    const FabricHost* from = nullptr;
    const FabricHost* to = nullptr;  // set once delivered
    InetAddress src;                // as sent
    InetAddress dst;
    InetAddress arrivedFrom;        // source address seen by the receiver
    unsigned ttl = 0;
    Fate fate = Fate::IN_FLIGHT;
    std::vector<uint8_t> bytes;
};

// A virtual UDP network: the Internet realm, NAT boxes with their inside
// realms, hosts' interfaces and links. Routing is hop by hop in simulated
// time: a datagram reaches its realm after the sender's link delay, crosses
// each NAT (translation, filtering, one TTL step, the NAT's uplink delay)
// on its way, spends the Internet's transit delay and hop count there, and
// reaches the host after the receiver's link delay. Nothing touches a
// real socket.
class Fabric {
public:
    Fabric(EventQueue& queue, SimRng& rng);
    ~Fabric();
    Fabric(const Fabric&) = delete;
    Fabric& operator=(const Fabric&) = delete;

    Realm& internet() { return *realms_.front(); }
    // A NAT whose external address is `external` in `parent`, with a new
    // inside realm of its own.
    NatBox& addNat(const std::string& name, Realm& parent, const InetAddress& external, const NatSpec& natSpec,
                   const LinkSpec& uplink);
    // Gives the host an interface (ip and port) in the realm.
    void attach(FabricHost& host, Realm& realm, const InetAddress& address, const LinkSpec& link);
    void detach(FabricHost& host);
    // The host's interfaces' addresses.
    std::vector<InetAddress> interfacesOf(const FabricHost& host) const;

    // A host's datagram. local nil: the host's first interface of the
    // remote's family; a local with another port sends from that port. ttl 0: the default of 64. Returns false when the
    // host has no fitting interface (as a socket send would fail).
    bool send(FabricHost& from, const InetAddress& local, const InetAddress& remote, const void* data, unsigned len,
              unsigned ttl);

    // Transit character of the Internet realm.
    void setInternetTransit(uint32_t delayMs, unsigned hops) {
        transitDelayMs_ = delayMs;
        transitHops_ = hops;
    }

    // Scenario hooks. dropRule sees each datagram as it is sent and drops
    // it by returning true. tap sees each record when its fate is known.
    std::function<bool(const DatagramRecord&)> dropRule;
    std::function<void(const DatagramRecord&)> tap;

    // The most recent datagrams, oldest first (at most historyCapacity).
    std::vector<const DatagramRecord*> history() const;
    void setHistoryCapacity(size_t n);
    uint64_t sentCount() const { return nextSeq_; }
    uint64_t count(Fate f) const { return fateCounts_[size_t(f)]; }

private:
    friend class Realm;
    friend class NatBox;
    struct Interface;
    struct InFlight;

    void arriveInRealm(std::shared_ptr<InFlight> d, Realm* realm, unsigned ttl);
    void finish(InFlight& d, Fate fate);
    uint64_t linkDelay(const LinkSpec& l);
    DatagramRecord* recordFor(uint64_t seq);

    EventQueue& queue_;
    SimRng& rng_;
    std::vector<std::unique_ptr<Realm>> realms_;
    std::vector<std::unique_ptr<NatBox>> nats_;
    // Interfaces by host, in attachment order, and by serial: a datagram in
    // flight names its receiving interface by serial, so one that went away
    // meanwhile is noticed without a scan.
    std::unordered_map<const FabricHost*, std::vector<std::unique_ptr<Interface>>> interfaces_;
    std::unordered_map<uint64_t, Interface*> live_;
    uint64_t nextInterface_ = 1;
    uint32_t transitDelayMs_ = 20;
    unsigned transitHops_ = 6;
    std::vector<DatagramRecord> ring_;
    size_t ringCapacity_ = 4096;
    uint64_t nextSeq_ = 0;
    uint64_t fateCounts_[9] = {};
};

// A routing domain: the Internet, or the inside of one NAT.
class Realm {
public:
    const std::string& name() const { return name_; }
    NatBox* upstream() const { return upstream_; }

private:
    friend class Fabric;
    friend class NatBox;
    Realm(std::string name, NatBox* upstream) : name_(std::move(name)), upstream_(upstream) {}

    std::string name_;
    NatBox* upstream_;  // null for the Internet
    std::map<InetAddress, Fabric::Interface*> hosts_;  // keyed by ip, port 0
    std::map<InetAddress, NatBox*> nats_;             // NATs whose outside is here
};

// A NAT with real mapping and filtering tables.
class NatBox {
public:
    const std::string& name() const { return name_; }
    Realm& inside() { return *inside_; }
    const InetAddress& external() const { return external_; }
    const NatSpec& natSpec() const { return natSpec_; }
    size_t mappingCount() const { return mappings_.size(); }
    uint64_t filteredCount() const { return filtered_; }
    // Drops every mapping, as a NAT reboot does.
    void flush() {
        mappings_.clear();
        byPort_.clear();
    }

private:
    friend class Fabric;
    NatBox(std::string name, Realm& parent, const InetAddress& external, const NatSpec& natSpec,
           const LinkSpec& uplink);

    struct Mapping {
        InetAddress internal;
        InetAddress remote;  // for address-and-port-dependent mapping only
        unsigned externalPort = 0;
        uint64_t lastOutbound = 0;
        std::map<InetAddress, uint64_t> permits;  // remote (ip or ip:port) -> last outbound
    };
    // Outbound: rewrites the source; false when no port is free.
    bool translateOut(InetAddress& src, const InetAddress& dst, uint64_t now, SimRng& rng);
    // Inbound to the external address: rewrites the destination; false when
    // filtered.
    bool translateIn(const InetAddress& src, InetAddress& dst, uint64_t now);
    InetAddress permitKey(const InetAddress& remote) const;
    unsigned allocatePort(SimRng& rng);
    void expire(uint64_t now);

    std::string name_;
    Realm* parent_;
    Realm* inside_ = nullptr;  // owned by the fabric
    InetAddress external_;
    NatSpec natSpec_;
    LinkSpec uplink_;
    unsigned nextPort_;
    uint64_t filtered_ = 0;
    uint64_t lastExpire_ = 0;
    // Keyed by (internal, remote-or-nil).
    std::map<std::pair<InetAddress, InetAddress>, Mapping> mappings_;
    std::map<unsigned, std::pair<InetAddress, InetAddress>> byPort_;
};

}  // namespace sim
}  // namespace kv

#endif
